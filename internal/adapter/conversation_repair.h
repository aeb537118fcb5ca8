#pragma once
// Repair of a conversation projection that still holds residue of an agent's legacy session
// form. The adapter hands over the dirty run (the events as the residue stands in the
// projection) and the clean run (the same events sanitised); the repair appends one full state in
// which the clean run replaces the dirty one, parented on the head it inspected. The log is never
// edited, and the store's parent check (without refresh) keeps a repair from overwriting events
// appended after the fold.

#include <string>
#include <vector>

#include "internal/adapter/conversation_events.h"
#include "internal/adapter/provenance.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tcf/core/records.h"

namespace torvelin::tcf {
class Store;
}

namespace torvelin::adapter {

// The conversation's head as the repair folded it.
struct ConversationHeadRecord {
  ProvenanceArgs Prov;
  tcf::Event Head;  // Type, Hash and AlignedHead are used
  std::vector<tcf::Attachment> Attachments;
};

// The outcome of a repair: the artifact IDs and whether the projection is now repaired. An error
// comes with Repaired set when the replacement itself failed.
struct ProjectionRepair {
  std::vector<std::string> IDs;
  bool Repaired = false;
  base::Error Err;
};

// Repairs the conversation of the native file at path. A missing artifact, a head that is not a
// full conversation or a repair that does not apply is no error and repairs nothing; a projection
// that is already clean is repaired without an event.
ProjectionRepair RepairCanonicalConversationProjection(const base::Context& ctx, tcf::Store& store,
                                                       const std::string& path,
                                                       ConversationEvents dirty,
                                                       const ProvenanceArgs& prov,
                                                       ConversationEvents clean);

// Appends a main "update" with the full state of events (and the head's attachments), parented on
// the inspected head (a baseline's aligned head); the store refuses it when main moved on.
base::Result<std::vector<std::string>> ReplaceCanonicalConversationProjectionAtHead(
    const base::Context& ctx, tcf::Store& store, const std::string& artifact_id,
    ConversationEvents events, const ConversationHeadRecord& head);

// current with clean in place of dirty, when clean is a shorter subsequence of dirty and dirty
// occurs in current or current ends with dirty's beginning; nullopt when no repair applies.
std::optional<std::vector<tcf::ConversationEvent>> SanitizedConversationProjection(
    ConversationEvents current, ConversationEvents dirty, ConversationEvents clean);

// run occurs in list in order, not necessarily contiguously (events compared by equivalence).
bool ConversationEventsSubsequence(ConversationEvents run, ConversationEvents list);
// The first position where run occurs contiguously in list; -1 when it does not (or is empty).
std::ptrdiff_t ConversationEventSequenceIndex(ConversationEvents list, ConversationEvents run);

}  // namespace torvelin::adapter
