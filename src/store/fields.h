// The limits of an entry's fields, checked in this one place by every call
// that takes a text (ABMAddItem, the change sets) and asked by the tool
// before it calls (api/internal.h).
#pragma once

#include <cstddef>

// The fields of an entry, each with its limit.
enum EntryField { kFieldName, kFieldAddress, kFieldComment };

// The most characters the book stores in `field` (ABM_MAX_NAME_LENGTH,
// ABM_MAX_ADDRESS_LENGTH, ABM_MAX_COMMENT_LENGTH).
size_t FieldLimit(EntryField field);

// Whether the library takes `text` for `field`: a name and an address hold
// at least one character (null holds none), a comment may be null or
// empty, and no field holds more than its limit.  Only as many bytes as
// the limit allows are read.
bool FieldFits(EntryField field, const char *text);
