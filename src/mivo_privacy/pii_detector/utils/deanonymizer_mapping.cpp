// The bookkeeping that makes anonymization reversible: placeholder numbering, the cumulative
// store of anonymized values and their originals, and the mapping of one anonymization call.
#include "mivo_privacy/pii_detector/utils/rewrite_support.hpp"

namespace mivo::modules {
namespace {

py::object format_duplicated_operator(const rt::Args& a) {
    py::handle operator_name = a[0];
    py::object re = a.global("re");
    py::object clean = re.attr("sub")("[<>]", "", operator_name);
    clean = re.attr("sub")(R"(_\d+$)", "", clean);
    if (rt::truthy(operator_name.attr("startswith")("<")) &&
        rt::truthy(operator_name.attr("endswith")(">"))) {
        py::str number = rt::format(a[1]);
        return py::str("<") + py::str(clean) + py::str("_") + number + py::str(">");
    }
    return clean;
}

// `mapping[key]` with the mapping's own behaviour for an absent key; a mapping that has none
// (a plain dict, as a saved mapping comes back from JSON) gets a new empty dict there.
py::object inner_mapping(py::handle mapping, py::handle key) {
    PyObject* inner = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (inner) return py::reinterpret_steal<py::object>(inner);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    py::dict fresh;
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
    return fresh;
}

py::object mapping_data(const rt::Args& a) {
    py::dict data;
    py::object mapping = a.self().attr("mapping");
    for (py::handle item : mapping.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        // A new plain dict even when the inner mapping is a dict already.
        PyObject* copy =
            PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), pair[1].ptr());
        if (!copy) throw py::error_already_set();
        data[pair[0]] = py::reinterpret_steal<py::object>(copy);
    }
    return data;
}

py::object mapping_update(const rt::Args& a) {
    py::handle self = a.self();
    py::object mapping = self.attr("mapping");
    py::set seen_values;
    for (py::handle item : py::reinterpret_borrow<py::object>(a[1]).attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object entity_type = pair[0];
        py::object stored = inner_mapping(mapping, entity_type);
        Py_ssize_t count = py::len(stored) + 1;
        for (py::handle entry : pair[1].attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
            py::object key = kv[0], value = kv[1];
            stored = inner_mapping(mapping, entity_type);
            if (seen_values.contains(value) || rt::contains(stored.attr("values")(), value))
                continue;
            py::object new_key = key;
            if (!rt::truthy(self.attr("skip_format_duplicates")))
                new_key = a.global("format_duplicated_operator")(key, count);
            stored[new_key] = value;
            seen_values.add(value);
            ++count;
        }
    }
    return py::none();
}

py::object start_key() {
    return py::module_::import("operator").attr("attrgetter")("start");
}

// Python's text[start:end].
py::object slice_text(py::handle text, py::handle start, py::handle end) {
    py::object s = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), end.ptr(), nullptr));
    if (!s) throw py::error_already_set();
    PyObject* r = PyObject_GetItem(text.ptr(), s.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object create_anonymizer_mapping(const rt::Args& a) {
    py::handle original_text = a[0], analyzer_results = a[1], anonymizer_results = a[2];
    const bool is_reversed = rt::truthy(a[3]);
    const bool skip_format_duplicates = rt::truthy(a[4]);

    py::object key = start_key();
    analyzer_results.attr("sort")("key"_a = key);
    py::object items = anonymizer_results.attr("items");
    items.attr("sort")("key"_a = key);

    py::object mapping = a.global("defaultdict")(py::module_::import("builtins").attr("dict"));
    py::object count = a.global("Counter")();

    // Which original span each item replaced. Normally the k-th finding in start order, but
    // an engine that merges or re-sorts findings itself breaks that; the engine's output text
    // tells the truth either way.
    py::object engine_text = py::getattr(anonymizer_results, "text", py::none());
    auto spans = rewrite::replaced_spans(original_text, analyzer_results, items, engine_text);

    py::list findings = py::list(py::reinterpret_borrow<py::object>(analyzer_results));
    py::list replaced = py::list(items);
    const size_t pairs = spans ? spans->size() : std::min(py::len(findings), py::len(replaced));
    for (size_t k = 0; k < pairs; ++k) {
        py::handle anonymized = replaced[k];
        py::object original_value =
            spans ? slice_text(original_text, py::int_((*spans)[k].first),
                               py::int_((*spans)[k].second))
                  : slice_text(original_text, findings[k].attr("start"), findings[k].attr("end"));
        py::object original_value_lower = original_value.attr("lower")();
        py::object entity_type = anonymized.attr("entity_type");

        py::dict lower_mapping;
        for (py::handle entry : mapping[entity_type].attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
            lower_mapping[kv[0].attr("lower")()] = kv[1].attr("lower")();
        }
        py::object lower_values = lower_mapping.attr("values")();
        if (is_reversed ? rt::contains(lower_values, original_value_lower)
                        : lower_mapping.contains(original_value_lower))
            continue;

        py::object anonymized_text = anonymized.attr("text");
        py::object anonymized_text_lower = anonymized_text.attr("lower")();
        const bool duplicate = rt::contains(lower_values, anonymized_text_lower) ||
                               lower_mapping.contains(anonymized_text_lower);
        py::object anonymized_value = anonymized_text;
        if (duplicate && !skip_format_duplicates) {
            py::int_ numbered = py::int_(count[entity_type]);
            anonymized_value =
                a.global("format_duplicated_operator")(anonymized_text, numbered + py::int_(2));
            count[entity_type] = numbered + py::int_(1);
        }
        if (is_reversed)
            mapping[entity_type][anonymized_value] = original_value;
        else
            mapping[entity_type][original_value] = anonymized_value;
    }
    return mapping;
}

py::object get_dict_diff(const rt::Args& a) {
    py::handle first_mapping = a[0];
    py::list diff_mappings;
    for (py::handle item : py::reinterpret_borrow<py::object>(a[1]).attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object pii_type = pair[0];
        for (py::handle entry : pair[1].attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
            py::object anonymized_value = kv[0], pii_value = kv[1];
            py::object held = first_mapping[pii_type][anonymized_value];
            if (held.not_equal(pii_value)) {
                py::dict record;
                record["pii_type"] = pii_type;
                record["anonymized_value"] = anonymized_value;
                record["pii_value"] = pii_value;
                diff_mappings.append(record);
            }
        }
    }
    return diff_mappings;
}

}  // namespace

void utils_deanonymizer_mapping(rt::Module& m) {
    m.doc("Mappings between anonymized values and the original text they replaced.");
    m.import("re");
    m.from("collections", {"Counter", "defaultdict"});
    m.from("dataclasses", {"dataclass", "field"});
    m.from("typing", {"Any"});
    m.from("presidio_analyzer", {"RecognizerResult"});
    m.from("presidio_anonymizer.entities", {"EngineResult"});

    m.set("MappingDataType", m.eval("dict[str, dict[str, str]]"));
    py::object mapping_type = m["MappingDataType"];
    py::object str = m.eval("str");
    py::object boolean = m.eval("bool");

    m.def("format_duplicated_operator",
          rt::Sig{rt::Arg("operator_name").ann(str), rt::Arg("count").ann(m.eval("int"))}.ret(str),
          format_duplicated_operator,
          "Format the operator name with the count.\n\nThe name loses its angle brackets and any "
          "trailing \"_<number>\"; a name that was enclosed in angle brackets gets the count.");

    auto cls = m.cls("DeanonymizerMapping", {});
    cls.doc("The mapping store of an anonymizer: entity type, then anonymized value, then\n"
            "original.\n"
            "\n"
            "It only grows: `update` merges the pairs of each anonymization, numbering\n"
            "placeholders per entity type (\"<PERSON_1>\", \"<PERSON_2>\", ...) and skipping an\n"
            "original that the entity type already holds. `data` gives it as plain\n"
            "dictionaries, ready for JSON.\n"
            "\n"
            "Args:\n"
            "    mapping: The mapping to start from, such as a saved `data` loaded from JSON;\n"
            "        it is held, not copied. Default: a new, empty mapping.\n"
            "    skip_format_duplicates: Store the anonymized values of `update` as given,\n"
            "        without numbering them.");
    cls.annotate("mapping", mapping_type);
    // Every instance starts with its own two-level mapping that creates what is read.
    py::object partial = py::module_::import("functools").attr("partial");
    py::object defaultdict = m["defaultdict"];
    cls.set("mapping",
            m["field"]("default_factory"_a = partial(defaultdict, partial(defaultdict, str))));
    cls.annotate("skip_format_duplicates", boolean);
    cls.set("skip_format_duplicates", py::bool_(false));
    cls.set("data",
            m["property"](cls.method("data", rt::Sig{"self"}.ret(mapping_type), mapping_data,
                                     "Return the deanonymizer mapping as plain dicts.\n"
                                     "\n"
                                     "A new snapshot on every read: changing it changes nothing\n"
                                     "here, and it does not follow later updates.")));
    cls.def("update", rt::Sig{"self", rt::Arg("new_mapping").ann(mapping_type)}.ret(py::none()),
            mapping_update,
            "Update the deanonymizer mapping with a new mapping.\n"
            "\n"
            "An original text that the entity type already holds keeps its anonymized value.\n"
            "\n"
            "Args:\n"
            "    new_mapping: Entity type, then anonymized value, then original text: the\n"
            "        mapping of one anonymization.");
    m.set("DeanonymizerMapping", m["dataclass"](cls.finish()));

    m.def("create_anonymizer_mapping",
          rt::Sig{rt::Arg("original_text").ann(str),
                  rt::Arg("analyzer_results").ann(m.eval("list[RecognizerResult]")),
                  rt::Arg("anonymizer_results").ann(m["EngineResult"]),
                  rt::Arg("is_reversed", false).ann(boolean),
                  rt::Arg("skip_format_duplicates", false).ann(boolean)}
              .ret(mapping_type),
          create_anonymizer_mapping,
          "Create the mapping between original texts and their anonymized values.\n\n"
          "With `is_reversed`, the mapping goes from anonymized value to original text.");

    m.def("get_dict_diff",
          rt::Sig{rt::Arg("first_mapping").ann(mapping_type),
                  rt::Arg("second_mapping").ann(mapping_type)}
              .ret(m.eval("list[dict[str, Any]]")),
          get_dict_diff,
          "Return the entries of `second_mapping` whose value differs in `first_mapping`.");
}

}  // namespace mivo::modules
