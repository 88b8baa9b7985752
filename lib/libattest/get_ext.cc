// The system's private certificate extensions (provider name and number, certificate and
// deployment type), each a UTF8String, read from a certificate as text.
#include "lib/libattest/attest_internal.h"
#include "lib/libattest/libattest.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

namespace {

// The maker's private-enterprise arc, followed by .7.1.1.n for the four extensions.
constexpr char kPrivateArc[] = "1.3.6.1.4.1.53170";

struct PrivateExtension {
    const char *suffix;
    const char *short_name;
    const char *long_name;
};
constexpr PrivateExtension kExtensions[] = {
    {".7.1.1.1", "tvqProviderName", "Corvane external provider name"},
    {".7.1.1.2", "tvqProviderId", "Corvane external provider number"},
    {".7.1.1.3", "tvqCertificateType", "Corvane external provider certificate type"},
    {".7.1.1.4", "tvqDeploymentType", "Corvane external provider deployment type"},
};

char *utf8_to_text(const X509V3_EXT_METHOD *, void *value)
{
    const ASN1_STRING *s = static_cast<const ASN1_STRING *>(value);
    int len = s ? ASN1_STRING_length(s) : 0;
    char *text = static_cast<char *>(OPENSSL_malloc(static_cast<size_t>(len > 0 ? len : 0) + 1));
    if (!text)
        return nullptr;
    if (len > 0)
        std::memcpy(text, ASN1_STRING_get0_data(s), static_cast<size_t>(len));
    text[len > 0 ? len : 0] = '\0';
    return text;
}

void *text_to_utf8(const X509V3_EXT_METHOD *, X509V3_CTX *, const char *text)
{
    if (!text)
        return nullptr;
    ASN1_UTF8STRING *s = ASN1_UTF8STRING_new();
    if (s && !ASN1_STRING_set(s, text, -1)) {
        ASN1_UTF8STRING_free(s);
        return nullptr;
    }
    return s;
}

void register_extensions()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (const PrivateExtension &e : kExtensions) {
            std::string oid = std::string(kPrivateArc) + e.suffix;
            int nid = OBJ_create(oid.c_str(), e.short_name, e.long_name);
            if (nid == NID_undef)
                continue;
            X509V3_EXT_METHOD *method =
                static_cast<X509V3_EXT_METHOD *>(OPENSSL_zalloc(sizeof(X509V3_EXT_METHOD)));
            if (!method)
                continue;
            method->ext_nid = nid;
            method->it = ASN1_ITEM_ref(ASN1_UTF8STRING);
            method->i2s = utf8_to_text;
            method->s2i = text_to_utf8;
            if (!X509V3_EXT_add(method))
                OPENSSL_free(method);
        }
        ERR_clear_error();
    });
}

} // namespace

extern "C" char *get_ext_by_sn(X509 *cert, const char *short_name, char *dst, unsigned dst_len)
{
    return attest::no_throw<char *>(nullptr, [&]() -> char * {
        if (!cert || !short_name)
            return nullptr;
        register_extensions();
        int nid = OBJ_sn2nid(short_name);
        if (nid == NID_undef)
            return nullptr;
        int index = X509_get_ext_by_NID(cert, nid, -1);
        if (index < 0)
            return nullptr;
        X509_EXTENSION *ext = X509_get_ext(cert, index);
        BIO *mem = BIO_new(BIO_s_mem());
        if (!mem)
            return nullptr;
        char *result = nullptr;
        if (X509V3_EXT_print(mem, ext, 0, 0) == 1) {
            char *text = nullptr;
            long len = BIO_get_mem_data(mem, &text);
            if (len >= 0) {
                // An empty value prints nothing: the memory buffer then has no data at all.
                size_t n = text ? static_cast<size_t>(len) : 0;
                if (!text)
                    text = const_cast<char *>("");
                if (dst) {
                    if (n < dst_len) {
                        std::memcpy(dst, text, n);
                        dst[n] = '\0';
                        result = dst;
                    }
                } else if ((result = static_cast<char *>(std::malloc(n + 1))) != nullptr) {
                    std::memcpy(result, text, n);
                    result[n] = '\0';
                }
            }
        }
        BIO_free(mem);
        ERR_clear_error();
        return result;
    });
}
