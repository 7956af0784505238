#include "StreamDigest.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <stdexcept>
#include <string>

namespace tovra::machines {

namespace {

#define TOVRA_STRING(x) #x
#define TOVRA_EXPAND(x) TOVRA_STRING(x)

// libcrypto is opened when the first digest is made, not linked: it is one of the largest libraries
// a program of ours would load, and every start of `tovra` or a window would pay for mapping and
// relocating it while only image downloads and checks ever hash.
struct Crypto {
    decltype(&EVP_MD_CTX_new) ctxNew = nullptr;
    decltype(&EVP_MD_CTX_free) ctxFree = nullptr;
    decltype(&EVP_MD_CTX_copy_ex) ctxCopy = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_sha512) sha512 = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;
    std::string error;
};

const Crypto& crypto() {
    static const Crypto loaded = [] {
        Crypto c;
        const char* name = "libcrypto.so." TOVRA_EXPAND(OPENSSL_SHLIB_VERSION);
        // Never closed: the library stays for the life of the process, as a linked one would.
        void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = dlerror();
            c.error = std::string("OpenSSL's ") + name + " could not be loaded" + (why ? std::string(": ") + why : "");
            return c;
        }
        bool complete = true;
        const auto bind = [&](auto& function, const char* symbol) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, symbol));
            complete = complete && function;
        };
        bind(c.ctxNew, "EVP_MD_CTX_new");
        bind(c.ctxFree, "EVP_MD_CTX_free");
        bind(c.ctxCopy, "EVP_MD_CTX_copy_ex");
        bind(c.sha256, "EVP_sha256");
        bind(c.sha512, "EVP_sha512");
        bind(c.init, "EVP_DigestInit_ex");
        bind(c.update, "EVP_DigestUpdate");
        bind(c.final, "EVP_DigestFinal_ex");
        if (!complete) c.error = std::string("OpenSSL's ") + name + " lacks the digest functions";
        return c;
    }();
    if (!loaded.error.empty()) throw std::runtime_error(loaded.error);
    return loaded;
}

} // namespace

void StreamDigest::Free::operator()(evp_md_ctx_st* context) const {
    if (context) crypto().ctxFree(context);
}

StreamDigest::StreamDigest(QCryptographicHash::Algorithm algorithm) {
    const Crypto& c = crypto();
    switch (algorithm) {
    case QCryptographicHash::Sha256:
        m_md = c.sha256();
        break;
    case QCryptographicHash::Sha512:
        m_md = c.sha512();
        break;
    default:
        throw std::invalid_argument("StreamDigest: SHA-256 and SHA-512 only");
    }
    m_context.reset(c.ctxNew());
    if (!m_context) throw std::bad_alloc();
    reset();
}

StreamDigest::~StreamDigest() = default;

void StreamDigest::addData(QByteArrayView bytes) {
    crypto().update(m_context.get(), bytes.data(), size_t(bytes.size()));
}

void StreamDigest::reset() {
    if (crypto().init(m_context.get(), static_cast<const EVP_MD*>(m_md), nullptr) != 1)
        throw std::runtime_error("OpenSSL could not start a digest");
}

QByteArray StreamDigest::hex() const {
    const Crypto& c = crypto();
    // Finishing ends a context; a copy is finished instead, so the part can go on growing.
    std::unique_ptr<EVP_MD_CTX, Free> copy(c.ctxNew());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!copy || c.ctxCopy(copy.get(), m_context.get()) != 1 || c.final(copy.get(), digest, &length) != 1)
        throw std::runtime_error("OpenSSL could not finish a digest");
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

} // namespace tovra::machines
