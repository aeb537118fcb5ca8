#pragma once
// Finding a program on the search path, as a shell would, without running a shell.

#include <string>

namespace torvelin::platform {

// The first executable regular file named name in the folders of $PATH (an empty entry is the
// working directory); folders that cannot be searched are passed over. A name holding "/" is
// not searched for and is returned as given. "" when nothing is found.
std::string LookPath(const std::string& name);

}  // namespace torvelin::platform
