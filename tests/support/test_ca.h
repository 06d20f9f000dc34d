// Certificates for the loopback HTTPS fakes, made at test time.
//
// A TestCa is a fresh certificate authority (EC P-256) whose server
// certificate names 127.0.0.1 and localhost. Its CA certificate is written to
// a file of its own, which a client trusts as its extra CA; the folder goes
// away with the object.
#pragma once

#include <filesystem>
#include <string>

class TestCa {
 public:
  // Generates the CA, the server key and the server certificate.
  // Throws std::runtime_error when OpenSSL fails.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& server_cert_pem() const { return cert_pem_; }
  const std::string& server_key_pem() const { return key_pem_; }
  // A PEM file holding ca_pem().
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  std::string ca_pem_;
  std::string cert_pem_;
  std::string key_pem_;
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
};

// A unique, empty temporary folder (for parallel test runs).
std::filesystem::path make_unique_temp_folder(const std::string& prefix);
