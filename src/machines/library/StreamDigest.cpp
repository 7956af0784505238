/*
 * Computes a SHA-256 or SHA-512 digest over data that arrives in pieces, on top of an OpenSSL
 * context. The constructor picks the algorithm and starts the context, addData() feeds it, and
 * hex() can be asked at any point without disturbing the running digest.
 */
#include "StreamDigest.h"

#include <openssl/evp.h>
#include <stdexcept>

namespace tovra::machines {

void StreamDigest::Free::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

StreamDigest::StreamDigest(QCryptographicHash::Algorithm algorithm) : m_context(EVP_MD_CTX_new()) {
    switch (algorithm) {
    case QCryptographicHash::Sha256:
        m_md = EVP_sha256();
        break;
    case QCryptographicHash::Sha512:
        m_md = EVP_sha512();
        break;
    default:
        throw std::invalid_argument("StreamDigest: SHA-256 and SHA-512 only");
    }
    if (!m_context) throw std::bad_alloc();
    reset();
}

StreamDigest::~StreamDigest() = default;

void StreamDigest::addData(QByteArrayView bytes) {
    EVP_DigestUpdate(m_context.get(), bytes.data(), size_t(bytes.size()));
}

void StreamDigest::reset() {
    // Starting again discards everything added so far; m_md is kept from the constructor so that
    // the algorithm stays the same.
    if (EVP_DigestInit_ex(m_context.get(), static_cast<const EVP_MD*>(m_md), nullptr) != 1)
        throw std::runtime_error("OpenSSL could not start a digest");
}

QByteArray StreamDigest::hex() const {
    // Finishing ends a context; a copy is finished instead, so the part can go on growing.
    std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), m_context.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest, &length) != 1)
        throw std::runtime_error("OpenSSL could not finish a digest");
    // OpenSSL sets the length: 32 bytes for SHA-256, so 64 hex digits.
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

} // namespace tovra::machines
