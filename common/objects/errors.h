#pragma once

#include <stdexcept>

namespace mirt::objects {

// A class name that names no registered class; callers of get_object_type catch it.
class ObjectTypeNotFound : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// An object used where one of another class is required (update across unrelated classes).
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An attribute that the object neither declares nor holds.
class AttributeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An operation that a class does not provide (clone of a bare BaseObject).
class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace mirt::objects
