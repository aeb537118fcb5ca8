#pragma once
// The double's own reading of the remote plug-in messages: a table of every record it reads from
// the daemon or writes to it, key by key with each value's JSON type, written from the protocol's
// field tables and kept apart from the daemon's record types. Every call the double is asked,
// every answer it gives, every request and notification it pushes and every answer the daemon
// gives to a push is held against it, so that a key misspelt in the daemon's records (written
// and read the same wrong way on both sides of the daemon's own codec) is refused here.
//
// A record's keys may be left out (the protocol omits empty values); a key the table does not
// know, or a value of another JSON type, is refused. A method the table does not list (the
// account join calls, which the protocol's tables do not cover yet) is not checked.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::fakeremote::wire {

// Checks json as one record named record of the table ("RemoteEvent", ...); an unknown record
// name is an error too. Errors name the path of the refused key ("events[0].namespce_id").
[[nodiscard]] base::Error CheckRecord(std::string_view record, std::string_view json);

// The params of a call the daemon makes (or a request the double pushes), and the result
// answered to it, by method; nil for a method the table does not list.
[[nodiscard]] base::Error CheckParams(std::string_view method, std::string_view params);
[[nodiscard]] base::Error CheckResult(std::string_view method, std::string_view result);

// A record with every key of the table set to a value of its type that is not empty (a list or a
// map of one such element), for tests that hold another codec against the table.
std::string SampleOf(std::string_view record);

}  // namespace torvelin::fakeremote::wire
