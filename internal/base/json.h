#pragma once
// The JSON codec of the runtime kit: one codec, byte for byte the JSON that stored files and
// peers already hold (string escapes, number texts, member order as the headers below define),
// lenient reading by default and options for strict reading.
//
//   json_value.h   JsonValue (document model), ParseJson, JsonReadOptions
//   json_writer.h  JsonWriter, AppendJsonString, Compact, Indent
//   json_record.h  field tables of records; EncodeJson / DecodeJson; the field visitor; RawJSON
//   float_format.h texts of doubles (the 'e', 'f', 'g' and JSON number forms)

#include "internal/base/float_format.h"
#include "internal/base/json_record.h"
#include "internal/base/json_value.h"
#include "internal/base/json_writer.h"
