// A certificate authority made at test time, and server certificates that it
// issues, all as PEM text. For TLS tests on loopback; any thread may use one
// after construction.
#pragma once

#include <memory>
#include <string>

namespace ps::test {

struct IssuedCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& common_name);
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The CA's own certificate: the roots to hand to a client.
  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate (EC P-256, valid from an hour ago for a day) whose
  // subject alternative names are given in OpenSSL's form, e.g.
  // "IP:127.0.0.1,DNS:localhost".
  IssuedCertificate issue(const std::string& subject_alt_names) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
};

}  // namespace ps::test
