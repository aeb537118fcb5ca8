#pragma once
// The plan's JSON writer, for the package's own use and its tests.

#include <string>
#include <string_view>

#include "internal/remote/trust/devicetransition/plan.h"

namespace torvelin::remote::trust::devicetransition {

// The capitalised name of a record field in a plan blob, from its CBOR key: the first letter
// capitalised and "Id" or "Ids" ending a word written "ID" or "IDs" ("signerKeyIds" is
// "SignerKeyIDs").
std::string CapitalizedFieldName(std::string_view key);

// The plan's JSON without any check.
std::string PlanJSON(const PlanV1& plan);

}  // namespace torvelin::remote::trust::devicetransition
