#pragma once
// The payload codecs of the memory and skill kinds, which every adapter hands to the opaque and
// skill helpers: a memory is its file's text as a "markdown" MemoryPayload, a skill its SKILL.md
// with the allowed tools in canonical tokens (skilldialect) as a "skill.md" SkillPayload.

#include <string>
#include <string_view>

#include "internal/adapter/opaque.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/tcf/core/records.h"

namespace torvelin::adapter {

base::Result<base::RawJSON> EncodeMarkdownMemory(std::string_view bytes);
// The content of a memory event's payload.
base::Result<std::string> DecodeMemoryContent(const tcf::Event& event);

// The skill codec of an agent: its tool names to canonical tokens and back.
Encoder SkillEncoder(std::string agent);
Decoder SkillDecoder(std::string agent);

}  // namespace torvelin::adapter
