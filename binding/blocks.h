// Block objects: attribute access to the engine state, one object per block.
#pragma once

#include "convert.h"

#include "engine/state/state.h"

namespace plyxis::binding {

// A new block object for block b, or null with an exception set.
PyObject* new_block(const BlockInfo& b);

// "'d'-array(20,20)" and the like: the type and shape of one field as the
// block documentation lists it (text fields with the text length last).
std::string field_doc(const FieldInfo& f);

// "l_alpha(20,20)": the field as the module documentation lists it.
std::string field_signature(const FieldInfo& f);

}  // namespace plyxis::binding
