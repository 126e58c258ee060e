#pragma once
// Direct access to a POSIX shared-memory object, for tests that prepare a
// region before a program maps it or inspect it afterwards.

#include <optional>
#include <string>

namespace tidemark::testing {

/// All bytes of the object "/" + name, or nullopt when it does not exist.
std::optional<std::string> read_shm(const std::string& name);

/// Creates the object "/" + name if needed and makes `bytes` its contents
/// (size included).
void write_shm(const std::string& name, const std::string& bytes);

/// True while "/" + name exists.
bool shm_exists(const std::string& name);

/// Removes the object; a missing object is no error.
void unlink_shm(const std::string& name);

}  // namespace tidemark::testing
