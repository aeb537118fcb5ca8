#pragma once
// The stores the doctor report reads, as the program wires them.

#include "cmd/torvelin/doctor_cmd.h"

namespace torvelin::cli {

// Secrets from the secret store and pending projects from the canonical store and the registry.
// The conflict count stays unset until a conflict store is part of the program.
DoctorServices ProgramDoctorServices();

}  // namespace torvelin::cli
