// Probes of the native runtime for the test suite: functions with every kind of parameter,
// native coroutines that await what they are given, and classes made through the class helper.
#include "core/apart_index.hpp"
#include "mivo_privacy/modules.hpp"
#include "mivo_privacy/pii_detector/utils/rewrite_support.hpp"

namespace mivo::modules {
namespace {

py::object bound_values(const rt::Args& a) {
    py::tuple out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i];
    return out;
}

py::object late_value(const rt::Args& a) {
    return a.global("LATE_VALUE");
}

// A new native function `late_value`, owned by nobody else, for tests that let the garbage
// collector clear one.
py::object make_late_value(const rt::Args&) {
    return rt::make_function({"late_value",
                              "late_value",
                              {},
                              late_value,
                              nullptr,
                              nullptr,
                              py::module_::import("mivo_privacy._testing")});
}

py::object deep_copy(const rt::Args& a) {
    py::handle value = a[0];
    return rt::deep_copy(value, py::module_::import("copy").attr("deepcopy"));
}

rt::Task bound_values_async(rt::OwnedArgs a) {
    co_return bound_values(a);
}

// A native function with the name, qualname and parameters (kinds, defaults, annotations) of the
// given Python function, whose body returns its bound arguments: the tests call both the same
// way and compare what binding gives or the TypeError it raises.
py::object mirror(const rt::Args& a) {
    py::handle like = a[0];
    py::handle as_coroutine = a[1];
    py::object inspect = py::module_::import("inspect");
    py::object empty = inspect.attr("Parameter").attr("empty");
    py::object signature = inspect.attr("signature")(like);
    rt::Sig sig{};
    for (py::handle p : signature.attr("parameters").attr("values")()) {
        std::string name = py::str(p.attr("name"));
        py::object def = p.attr("default");
        rt::Arg arg = def.is(empty) ? rt::Arg(name.c_str()) : rt::Arg(name.c_str(), def);
        arg.kind = static_cast<rt::Kind>(p.attr("kind").cast<int>());
        if (py::object ann = p.attr("annotation"); !ann.is(empty)) arg.annotation = ann;
        sig.params.push_back(std::move(arg));
    }
    if (py::object ret = signature.attr("return_annotation"); !ret.is(empty)) sig.returns = ret;
    std::string fname = py::str(like.attr("__name__"));
    int coroutine = rt::truthy(as_coroutine);
    if (coroutine < 0) throw py::error_already_set();
    rt::FunctionDef def{fname.c_str(),
                        py::str(like.attr("__qualname__")),
                        std::move(sig),
                        coroutine ? nullptr : bound_values,
                        coroutine ? bound_values_async : nullptr,
                        nullptr,
                        py::module_::import("mivo_privacy._testing")};
    return rt::make_function(std::move(def));
}

rt::Task await_value(rt::OwnedArgs a) {
    py::handle awaitable = a[0];
    py::object v = co_await awaitable;
    co_return v;
}

rt::Task await_each(rt::OwnedArgs a) {
    py::handle awaitables = a[0];
    py::list out;
    for (py::handle aw : py::reinterpret_borrow<py::tuple>(awaitables)) out.append(co_await aw);
    co_return out;
}

// Reports an Exception raised by the awaited object as ("caught", exc); anything that is not
// an Exception (cancellation, GeneratorExit) passes through.
rt::Task await_catching(rt::OwnedArgs a) {
    py::handle awaitable = a[0];
    py::object caught;
    try {
        py::object v = co_await awaitable;
        co_return py::make_tuple("value", v);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        caught = e.value();
    }
    co_return py::make_tuple("caught", caught);
}

py::object base_greet(const rt::Args&) {
    return py::str("base");
}

py::object child_greet(const rt::Args& a) {
    return a.super().attr("greet")() + py::str("+child");
}

py::object abstract_run(const rt::Args&) {
    return py::none();
}

// A subclass of `base` whose `greet` uses super(), made in a module of its own and then unbound
// from it: only the cycle class -> method -> class cell -> class keeps it alive.
py::object make_child(const rt::Args& a) {
    py::handle class_name = a[0];
    py::handle base = a[1];
    std::string name = py::str(class_name);
    py::object scratch = py::module_::import("types").attr("ModuleType")(class_name);
    rt::Module m(scratch);
    auto child = m.cls(name.c_str(), {base});
    child.def("greet", {"self"}, child_greet);
    py::object cls = child.finish();
    m.dict().attr("pop")(class_name);
    return cls;
}

rt::Task abstract_go(rt::OwnedArgs a) {
    py::handle self = a.self();
    py::object r = self.attr("run")();
    co_return r;
}

py::object no_fork_during(const rt::Args& a) {
    py::handle function = a[0];
    rt::NoForkDuring no_fork;
    return rt::steal(PyObject_CallNoArgs(function.ptr()));
}

py::object fork_may_go_on(const rt::Args& a) {
    py::handle function = a[0];
    rt::ForkMayGoOn outside;
    return rt::steal(PyObject_CallNoArgs(function.ptr()));
}

// The same call as `no_fork_during` without the gate: what the gate's cost is measured against.
py::object call_plainly(const rt::Args& a) {
    py::handle function = a[0];
    return rt::steal(PyObject_CallNoArgs(function.ptr()));
}

py::object hold_over_fork(const rt::Args& a) {
    py::handle path = a[0];
    rt::held_over_fork(py::reinterpret_borrow<py::tuple>(path));
    return py::none();
}

py::object set_fork_wait_limit(const rt::Args& a) {
    py::handle seconds = a[0];
    return py::float_(rt::set_fork_wait_limit(py::cast<double>(seconds)));
}

// Whether each key stands apart in `text` as the index of a long text answers it, and whether
// the text was indexed (a `longest` below the text's length makes the index scan instead), and
// how many places of the text the answers compared.
py::object apart_index_answers(const rt::Args& a) {
    py::handle text = a[0];
    py::handle keys = a[1];
    py::handle longest = a[2];
    const std::shared_ptr<const core::CaseFolding> folding = rewrite::regex_case_folding();
    const std::u32string code_points = rewrite::code_points(text);
    const std::u32string folded = folding->fold(code_points);
    const core::ApartIndex index(code_points, folded, folding,
                                 longest.is_none() ? core::ApartIndex::kLongest
                                                   : py::cast<size_t>(longest));
    py::list answers;
    for (py::handle key : rewrite::snapshot(keys)) {
        const std::u32string k = rewrite::code_points(key);
        answers.append(py::bool_(index.stands_apart(k, folding->fold(k), folding->edges(k))));
    }
    return py::make_tuple(answers, py::bool_(index.indexed()), py::int_(index.compared()));
}

}  // namespace

void testing(rt::Module& m) {
    m.doc("Probes of the native runtime, used by the test suite.");
    m.import("abc");
    m.from("abc", {"ABC", "abstractmethod"});
    m.set("LATE_VALUE", py::str("initial"));
    m.set("broken_attempts", py::int_(0));

    m.def("bound_values",
          {rt::Arg("a").posonly().ann(m.eval("int")), rt::Arg("b").posonly(), "c",
           rt::Arg("d", 4).ann(m.eval("list[str] | None")), rt::star_args(), rt::Arg("e").kwonly(),
           rt::Arg("f", 6).kwonly(), rt::star_kwargs()},
          bound_values, "Returns the bound arguments in signature order.");
    m.def("two", {"x", rt::Arg("y", py::none())}, bound_values);
    m.def("late_value", {}, late_value);
    m.def("make_late_value", {}, make_late_value);
    m.def("deep_copy", {"obj"}, deep_copy, "copy.deepcopy(obj), copied natively where it can be.");
    m.def("mirror", {rt::Arg("like").posonly(), rt::Arg("coroutine", false).kwonly()}, mirror,
          "A native function shaped like `like` that returns its bound arguments.");
    m.def_async("await_value", {"awaitable"}, await_value);
    m.def_async("await_each", {rt::star_args("awaitables")}, await_each);
    m.def_async("await_catching", {"awaitable"}, await_catching);

    m.def("make_child", {rt::Arg("name").posonly(), rt::Arg("base").posonly()}, make_child);

    m.def("no_fork_during", {"function"}, no_fork_during,
          "function(), during which a fork waits (the fork gate).");
    m.def("fork_may_go_on", {"function"}, fork_may_go_on,
          "function(), during which a fork goes on although the thread is inside the gate.");
    m.def("call_plainly", {"function"}, call_plainly, "function(), with no gate.");
    m.def("hold_over_fork", {rt::star_args("path")}, hold_over_fork,
          "Makes a fork take the lock at sys.modules[path[0]].path[1]... and release it after.");
    m.def("set_fork_wait_limit", {"seconds"}, set_fork_wait_limit,
          "Sets how long a fork waits for the calls in flight; returns the old limit.");
    m.def("apart_index_answers", {"text", "keys", rt::Arg("longest", py::none())},
          apart_index_answers,
          "([whether each key stands apart in text, as the long-text index answers], indexed, "
          "places compared).");

    auto base = m.cls("Base", {});
    base.doc("A base class made by the class helper.");
    base.def("greet", {"self"}, base_greet);
    py::object base_cls = base.finish();

    auto child = m.cls("Child", {base_cls});
    child.def("greet", {"self"}, child_greet);
    child.finish();

    auto abstract = m.cls("Abstract", {m["ABC"]});
    abstract.set("run", m["abstractmethod"](abstract.method("run", {"self"}, abstract_run)));
    abstract.def_async("go", {"self"}, abstract_go);
    abstract.finish();
}

}  // namespace mivo::modules
