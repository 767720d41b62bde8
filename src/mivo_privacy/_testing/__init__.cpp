// Probes of the native runtime for the test suite: functions with every kind of parameter,
// native coroutines that await what they are given, and classes made through the class helper.
#include "mivo_privacy/modules.hpp"

namespace mivo::modules {
namespace {

py::object bound_values(const rt::Args& a) {
    py::tuple out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i];
    return out;
}

py::object late_value(const rt::Args& a) { return a.global("LATE_VALUE"); }

rt::Task await_value(rt::OwnedArgs a) {
    py::object v = co_await a[0];
    co_return v;
}

rt::Task await_each(rt::OwnedArgs a) {
    py::list out;
    for (py::handle aw : py::reinterpret_borrow<py::tuple>(a[0])) out.append(co_await aw);
    co_return out;
}

// Reports an Exception raised by the awaited object as ("caught", exc); anything that is not
// an Exception (cancellation, GeneratorExit) passes through.
rt::Task await_catching(rt::OwnedArgs a) {
    py::object caught;
    try {
        py::object v = co_await a[0];
        co_return py::make_tuple("value", v);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        caught = e.value();
    }
    co_return py::make_tuple("caught", caught);
}

py::object base_greet(const rt::Args&) { return py::str("base"); }

py::object child_greet(const rt::Args& a) {
    return a.super().attr("greet")() + py::str("+child");
}

py::object abstract_run(const rt::Args&) { return py::none(); }

rt::Task abstract_go(rt::OwnedArgs a) {
    py::object r = a.self().attr("run")();
    co_return r;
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
           rt::Arg("d", 4).ann(m.eval("list[str] | None")), rt::star_args(),
           rt::Arg("e").kwonly(), rt::Arg("f", 6).kwonly(), rt::star_kwargs()},
          bound_values, "Returns the bound arguments in signature order.");
    m.def("two", {"x", rt::Arg("y", py::none())}, bound_values);
    m.def("late_value", {}, late_value);
    m.def_async("await_value", {"awaitable"}, await_value);
    m.def_async("await_each", {rt::star_args("awaitables")}, await_each);
    m.def_async("await_catching", {"awaitable"}, await_catching);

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
