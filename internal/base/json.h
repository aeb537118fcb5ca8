#pragma once
// The JSON codec of the runtime kit: one codec that writes exactly what Go's encoding/json writes
// and reads as Go's json.Unmarshal does, with options for strict reading.
//
//   json_value.h   JsonValue (document model), ParseJson, JsonReadOptions
//   json_writer.h  JsonWriter, AppendJsonString, Compact, Indent
//   json_record.h  field tables of records; EncodeJson / DecodeJson; the field visitor; RawJSON
//   float_format.h Go's float64 texts

#include "internal/base/float_format.h"
#include "internal/base/json_record.h"
#include "internal/base/json_value.h"
#include "internal/base/json_writer.h"
