#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>
#include <memory>

struct evp_md_ctx_st;

namespace tovra::machines {

// SHA-256 or SHA-512 of bytes that arrive piece by piece, through OpenSSL: it uses the processor's
// SHA instructions where Qt's own code does not, and a download hashes every byte it receives.
class StreamDigest {
public:
    // Sha256 or Sha512; any other algorithm throws std::invalid_argument.
    explicit StreamDigest(QCryptographicHash::Algorithm algorithm);
    ~StreamDigest();
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;

    void addData(QByteArrayView bytes);
    void reset();
    // Lower-case hex of everything added since the last reset; adding may go on afterwards.
    QByteArray hex() const;

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> m_context;
    const void* m_md; // the EVP_MD the context was set up with
};

} // namespace tovra::machines
