// The five process-wide state objects. Each payload belongs to the module
// that defines the object:
//   USER_STATE    app/user_state.cpp
//   API_SERVICE   services/api_service.cpp
//   AUTH_SERVICE  services/auth_service.cpp
//   FILE_SERVICE  core/state_objects.cpp (exists for its lock)
//   DATABASE      services/sqlite_service.cpp
// A task holds at most one of them at a time.
#pragma once

#include <optional>
#include <string>

#include "core/state_object.h"

struct UserState;
class ApiService;
class AuthService;
class Database;

// Serialises upload-image preparation, write probes and hash renames.
struct FileServiceLock {
  std::optional<std::string> unused;
};

extern StateObject<UserState> USER_STATE;
extern StateObject<ApiService> API_SERVICE;
extern StateObject<AuthService> AUTH_SERVICE;
extern StateObject<FileServiceLock> FILE_SERVICE;
extern StateObject<Database> DATABASE;
