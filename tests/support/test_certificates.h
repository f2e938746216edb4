// Certificates for a broker's TLS listener, made with openssl in a folder:
// two self-signed authorities, ca.crt (with ca.key) and wrong-ca.crt, and
// server.crt with server.key, signed by the first.
#ifndef VXMETRICS_TESTS_TEST_CERTIFICATES_H
#define VXMETRICS_TESTS_TEST_CERTIFICATES_H

#include <string>

namespace qel::testing {

// `alternativeNames` is the server certificate's subjectAltName, such as
// "IP:127.0.0.1,DNS:localhost"; its subject is CN=127.0.0.1. Throws
// std::runtime_error when openssl fails.
void MakeTestCertificates(const std::string& folder, const std::string& alternativeNames);

} // namespace qel::testing

#endif
