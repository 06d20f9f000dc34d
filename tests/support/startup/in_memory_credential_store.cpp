// Linked into every test executable and the page test host: the token
// storage uses an in-memory credential store unless a test picks another, so
// no test ever reads or writes the machine's own Secret Service.
#include "fake_credential_store.h"

namespace {

const bool kInstalled = [] {
  set_credential_store(std::make_shared<FakeCredentialStore>());
  return true;
}();

}  // namespace
