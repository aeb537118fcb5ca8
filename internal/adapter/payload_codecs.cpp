/*
 * Turns raw file text into memory and skill payloads and takes it out again. Skill text also
 * passes through the agent's dialect translation, in opposite directions for encoding and
 * decoding.
 */
#include "internal/adapter/payload_codecs.h"

#include "internal/adapter/skilldialect/dialect.h"

namespace torvelin::adapter {

base::Result<base::RawJSON> EncodeMarkdownMemory(std::string_view bytes) {
  return tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, std::string(bytes)});
}

base::Result<std::string> DecodeMemoryContent(const tcf::Event& event) {
  TV_ASSIGN_OR_RETURN(tcf::MemoryPayload p, tcf::DecodeMemoryPayload(event));
  return std::move(p.Content);
}

Encoder SkillEncoder(std::string agent) {
  // The lambda holds its own agent name, so the encoder can outlive the call that made it.
  return [agent = std::move(agent)](std::string_view bytes) {
    return tcf::EncodePayload(
        tcf::SkillPayload{tcf::kFormatSkillMD, skilldialect::Normalize(agent, bytes)});
  };
}

Decoder SkillDecoder(std::string agent) {
  return [agent = std::move(agent)](const tcf::Event& event) -> base::Result<std::string> {
    TV_ASSIGN_OR_RETURN(tcf::SkillPayload p, tcf::DecodeSkillPayload(event));
    return skilldialect::Denormalize(agent, p.Content);
  };
}

}  // namespace torvelin::adapter
