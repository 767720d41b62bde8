/*
 * Builds the package's pattern recognizer classes. define makes a PatternRecognizer subclass, sets
 * its docstring and class attributes, and installs an __init__ that carries a data tuple (entity
 * name, patterns spec, context spec). At each construction, init unpacks that tuple, looks the
 * entity up in the module's Entities and resolves each list through read_list. It then calls the
 * base constructor by keyword. Constants and attributes are read when an instance is built, not
 * when the class is defined.
 */
#include "mivo_privacy/pii_detector/recognizer/pattern_shape.hpp"

namespace mivo::modules::shape {
namespace {

// Reads a list as the shape's constructor reads it; `spec` is (kind, name-or-words).
py::object read_list(const rt::Args& a, py::handle spec) {
    py::handle self = a.self();
    // spec[0] is the From value as a plain int, the encoding that source_spec writes. An int
    // outside the enum matches no case and makes the list None.
    int kind = spec[py::int_(0)].cast<int>();
    py::object payload = spec[py::int_(1)];
    switch (static_cast<From>(kind)) {
    case From::ModuleConstant:
        return a.global(payload.cast<std::string>().c_str());
    case From::ClassAttribute:
        return self.attr(payload);
    case From::Constructor:
        return py::list(payload);
    }
    return py::none();
}

py::object init(const rt::Args& a) {
    py::handle supported_language = a[1];
    py::handle spec = a.data();
    py::object entity_name = spec[py::int_(0)], patterns_spec = spec[py::int_(1)],
               context_spec = spec[py::int_(2)];
    // The entity is looked up again at each construction. For example, the spec "NPWP" yields
    // Entities.NPWP as it stands in the module globals at that moment.
    py::object entity = a.global("Entities").attr(entity_name);
    py::object patterns = read_list(a, patterns_spec);
    py::object context = read_list(a, context_spec);
    a.super().attr("__init__")("supported_entity"_a = entity, "patterns"_a = patterns,
                               "supported_language"_a = supported_language, "context"_a = context);
    return py::none();
}

// Turns a ListSource into the (int kind, payload) pair that read_list expects. The payload is a
// tuple of str words for Constructor, and the str name in every other case.
py::tuple source_spec(const ListSource& s) {
    if (s.from == From::Constructor) {
        py::tuple words(s.words.size());
        for (size_t i = 0; i < s.words.size(); ++i) words[i] = py::str(s.words[i]);
        return py::make_tuple(static_cast<int>(s.from), words);
    }
    return py::make_tuple(static_cast<int>(s.from), py::str(s.name));
}

}  // namespace

py::object pattern(rt::Module& m, const char* name, const char* regex, double score) {
    return m["Pattern"](name, regex, score);
}

py::object define(rt::Module& m, const PatternRecognizerShape& shape,
                  std::vector<std::pair<const char*, py::object>> class_attributes) {
    auto cls = m.cls(shape.class_name, {m["PatternRecognizer"]});
    cls.doc(shape.doc);
    for (auto& [name, value] : class_attributes) cls.set(name, value);
    py::tuple spec = py::make_tuple(py::str(shape.entity), source_spec(shape.patterns),
                                    source_spec(shape.context));
    cls.set("__init__",
            cls.method("__init__", {"self", rt::Arg("supported_language", "id").ann(m.eval("str"))},
                       init, shape.init_doc, spec));
    return cls.finish();
}

}  // namespace mivo::modules::shape
