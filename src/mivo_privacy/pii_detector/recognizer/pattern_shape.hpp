// The shape shared by the package's pattern recognizers: a PatternRecognizer subclass whose
// constructor takes `supported_language` (default "id") and hands its entity, patterns,
// language and context words to the base by keyword.
#pragma once

#include "mivo_privacy/modules.hpp"

#include <optional>

namespace mivo::modules::shape {

// Where the constructor finds a list: a module constant, a class attribute read through the
// instance, or a list written in the constructor (a new list at every construction).
enum class From { ModuleConstant, ClassAttribute, Constructor };

struct ListSource {
    From from;
    const char* name = nullptr;           // constant or attribute name
    std::vector<const char*> words = {};  // for From::Constructor
};

struct PatternRecognizerShape {
    const char* class_name;
    const char* doc;
    const char* entity;  // member name of Entities, looked up at each construction
    ListSource patterns;
    ListSource context;
    const char* init_doc = nullptr;  // docstring of `__init__`, when the recognizer documents it
};

// A Pattern(name, regex, score) made with the module's own `Pattern`.
py::object pattern(rt::Module& m, const char* name, const char* regex, double score);

// Defines the class in `m`, after the caller has bound its module constants: docstring, the
// class attributes in the order given, then `__init__`. Returns the class.
py::object define(rt::Module& m, const PatternRecognizerShape& shape,
                  std::vector<std::pair<const char*, py::object>> class_attributes = {});

}  // namespace mivo::modules::shape
