/*
 * Holds the module's state and a cache of interned names, through which attr and item look up
 * attributes and items.
 */
#include "method_glue.h"

#include <utility>
#include <vector>

namespace ordano::sift {

State state;

PyObject* interned(const char* text) {
    static std::vector<std::pair<const char*, PyObject*>> made;
    // Entries match by the literal's address, not its text.
    for (const auto& [literal, name] : made)
        if (literal == text) return name;
    PyObject* name = PyUnicode_InternFromString(text);
    // A failed intern is not cached, so the next call tries again.
    if (name) made.emplace_back(text, name);
    return name;
}

PyObject* attr(PyObject* obj, const char* name) {
    PyObject* key = interned(name);
    return key ? PyObject_GetAttr(obj, key) : nullptr;
}

PyObject* item(PyObject* container, const char* key) {
    PyObject* name = interned(key);
    return name ? PyObject_GetItem(container, name) : nullptr;
}

}  // namespace ordano::sift
