/*
 * Builds openssl command lines as argument lists and runs them in turn through RunChecked, handing
 * results from one command to the next as files in the folder. The order matters: the last command
 * signs with ca.crt and ca.key and reads server.csr and server.ext, all written by the steps
 * before it.
 */
#include "support/test_certificates.h"

#include "support/process.h"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace qel::testing {

namespace {

using Arguments = std::vector<std::string>;

// An elliptic-curve key, new, unencrypted, written to `keyFile`.
Arguments NewKey(const std::string& keyFile)
{
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyFile};
}

Arguments Joined(Arguments first, const Arguments& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

} // namespace

void MakeTestCertificates(const std::string& folder, const std::string& alternativeNames)
{
    // Both authorities get their own key, so server.crt, signed with ca.key below, does not verify
    // against wrong-ca.crt.
    for (const std::string name : {"ca", "wrong-ca"}) {
        RunChecked(Joined(Joined({"openssl", "req", "-x509"}, NewKey(folder + "/" + name + ".key")),
                          {"-out", folder + "/" + name + ".crt", "-days", "2", "-subj", "/CN=vxmetrics test " + name}));
    }
    RunChecked(Joined(Joined({"openssl", "req"}, NewKey(folder + "/server.key")),
                      {"-out", folder + "/server.csr", "-subj", "/CN=127.0.0.1"}));
    const std::string extensions = folder + "/server.ext";
    // The stream is a temporary, so it is flushed and closed when this statement ends, before
    // openssl reads the file.
    std::ofstream(extensions, std::ios::trunc) << "subjectAltName=" << alternativeNames << "\n";
    RunChecked({"openssl", "x509", "-req", "-in", folder + "/server.csr", "-CA", folder + "/ca.crt", "-CAkey",
                folder + "/ca.key", "-CAcreateserial", "-out", folder + "/server.crt", "-days", "2", "-extfile",
                extensions});
}

} // namespace qel::testing
