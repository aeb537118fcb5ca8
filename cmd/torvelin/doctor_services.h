#pragma once
// The stores the doctor report reads, as the program wires them.

#include "cmd/torvelin/doctor_cmd.h"
#include "cmd/torvelin/status_cmd.h"

namespace torvelin::cli {

// Secrets from the secret store, pending projects from the canonical store and the registry, and
// the unresolved conflicts from the conflict records.
DoctorServices ProgramDoctorServices();

// The conflict records in the folder root (the daemon's <state>/conflicts), for status and the
// doctor; a missing folder holds none and is not created.
base::Result<std::vector<StatusConflict>> ListConflictRecords(const std::string& root);

}  // namespace torvelin::cli
