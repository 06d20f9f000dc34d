#include "services/auth_service.h"

#include "app/state_objects.h"

StateObject<AuthService> AUTH_SERVICE{
    []() -> Result<std::unique_ptr<AuthService>> { return std::make_unique<AuthService>(); }};

awaitable<void> load_token(AuthService& auth) {
  auth.app_handle = true;
  co_return;
}
