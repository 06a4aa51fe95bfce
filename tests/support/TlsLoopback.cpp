/*
 * Builds a certificate authority and one server certificate it signs, then writes them as PEM
 * files into a fresh temporary folder that the destructor removes. TlsLoopbackServer loads the
 * server certificate and key, and ScopedTestTransport points the HTTP layer at the authority's
 * file and at loopback ports. Both need a TestCertificates that stays alive while they are in use.
 */
#include "tests/support/TlsLoopback.h"

#include "platform/network/Http.h"
#include "tests/support/LoopbackServer.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <stdlib.h>

namespace kivo::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key newKey() {
    // Returns a new P-256 key. When generation fails the key is null, and the check throws.
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "key");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer given here is the certificate that values such as the authority key identifier
    // are read from.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    // X509_add_ext stores a copy of the extension, so the local one is freed straight after.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` under `issuer` (itself when
// none), valid from a day ago for a day.
Certificate newCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                           long serial) {
    Certificate certificate(X509_new(), &X509_free);
    X509* c = certificate.get();
    // The value 2 means X.509 version 3, which extensions require.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // For a certificate made at time t, notBefore is t−86400 s and notAfter is t+86400 s, so it is
    // valid for a day on either side of t.
    X509_gmtime_adj(X509_getm_notBefore(c), -86400);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // With no issuer the certificate names itself as issuer, which makes it self-signed.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    return certificate;
}

// X509_sign returns the signature's size, or 0 or less when it fails.
void sign(X509* certificate, EVP_PKEY* key) { check(X509_sign(certificate, key, EVP_sha256()) > 0, "signature"); }

void writePem(const std::filesystem::path& path, X509* certificate, EVP_PKEY* key) {
    // The file is closed on every path, including when a check throws.
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "w"), &std::fclose);
    check(file != nullptr, "file");
    if (certificate) check(PEM_write_X509(file.get(), certificate) == 1, "write certificate");
    if (key) check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
}

}  // namespace

TestCertificates::TestCertificates(const std::vector<std::string>& hostNames) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-tls-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside pattern's own buffer, so pattern then holds the folder's
    // real path.
    check(::mkdtemp(pattern.data()) != nullptr, "folder");
    folder_ = pattern;

    Key caKey = newKey();
    Certificate ca = newCertificate(caKey.get(), "Kivo Test Authority", nullptr, caKey.get(), 1);
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    sign(ca.get(), caKey.get());

    Key serverKey = newKey();
    // The common name is the first host name, or "localhost" when the list is empty.
    Certificate server = newCertificate(serverKey.get(), hostNames.empty() ? "localhost" : hostNames.front(), ca.get(),
                                        caKey.get(), 2);
    std::string names = "IP:127.0.0.1";
    for (const auto& host : hostNames) names += ",DNS:" + host;
    addExtension(server.get(), ca.get(), NID_subject_alt_name, names);
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    sign(server.get(), caKey.get());

    writePem(caFile(), ca.get(), nullptr);
    writePem(certificateFile(), server.get(), nullptr);
    // The key is written without a cipher, so the server loads it without a passphrase.
    writePem(keyFile(), nullptr, serverKey.get());
}

TestCertificates::~TestCertificates() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(folder_, ignored);
}

TlsLoopbackServer::TlsLoopbackServer(const TestCertificates& certificates)
    : server_(certificates.certificateFile().c_str(), certificates.keyFile().c_str()) {
    // ADD_FAILURE fails the test without throwing, so construction still completes.
    if (!server_.is_valid()) ADD_FAILURE() << "the test certificate does not load";
    // Each connection serves at most one request.
    server_.set_keep_alive_max_count(1);
}

TlsLoopbackServer::~TlsLoopbackServer() { stopServer(server_, thread_); }

// port() returns -1 until this runs.
void TlsLoopbackServer::start() { port_ = startServer(server_, thread_); }

ScopedTestTransport::ScopedTestTransport(const TestCertificates& certificates, const std::vector<Route>& routes) {
    platform::http::TestTransport transport;
    transport.caFile = certificates.caFile().string();
    for (const auto& route : routes)
        transport.connectTo.push_back(route.host + ":" + std::to_string(route.port) + ":127.0.0.1:" +
                                      std::to_string(route.loopbackPort));
    platform::http::setTestTransport(std::move(transport));
}

// Passing nullopt clears the test transport, so later transfers no longer use these settings.
ScopedTestTransport::~ScopedTestTransport() { platform::http::setTestTransport(std::nullopt); }

}  // namespace kivo::test
