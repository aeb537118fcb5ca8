/*
 * Turns the error member of a response into an error with a readable text and a typed detail.
 */
#include "internal/plugin/proto/message.h"

#include <fmt/format.h>

#include <memory>

namespace torvelin::plugin::proto {

std::string RPCError::Error() const {
  return fmt::format("plugin rpc error {}: {}", Code, Message);
}

base::Error NewRPCError(const RPCErrorPayload& payload) {
  auto detail = std::make_shared<RPCError>();
  detail->Code = payload.Code;
  detail->Message = payload.Message;
  // Must come before the return, which moves detail away.
  std::string text = detail->Error();
  return base::WithDetail(std::move(text), std::move(detail));
}

}  // namespace torvelin::plugin::proto
