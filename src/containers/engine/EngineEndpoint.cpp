/*
 * Converts between an endpoint and its text forms. fromSshUrl is the strict way in: it returns an
 * endpoint only after the URL, the names and the port have passed. displayText writes the SSH
 * form, and dockerHost reuses it for remote engines.
 */
#include "EngineEndpoint.h"

#include <QUrl>

namespace tovra::engine {

using namespace Qt::Literals::StringLiterals;

namespace {

// A user or host name goes onto SSH's command line: one that starts with "-" would be taken as an
// option (ProxyCommand runs programs), and white space or control characters have no place in either.
bool isSafeName(const QString& name) {
    // An empty name passes, because a URL may omit the user; fromSshUrl refuses an empty host
    // itself.
    if (name.startsWith(u'-')) return false;
    for (const QChar c : name)
        if (c.isSpace() || c.category() == QChar::Other_Control) return false;
    return true;
}

} // namespace

QString EngineEndpoint::displayText() const {
    if (kind == Kind::unixSocket) return socketPath;
    QString text = u"ssh://"_s;
    if (!sshUser.isEmpty()) text += sshUser + u'@';
    text += sshHost.contains(u':') ? u'[' + sshHost + u']' : sshHost;
    if (sshPort != 0) text += u':' + QString::number(sshPort);
    return text;
}

QString EngineEndpoint::dockerHost() const {
    return kind == Kind::unixSocket ? u"unix://"_s + socketPath : displayText();
}

QString EngineEndpoint::publishedPortHost() const {
    if (kind == Kind::unixSocket) return u"localhost"_s;
    return sshHost.contains(u':') ? u'[' + sshHost + u']' : sshHost;
}

std::optional<EngineEndpoint> EngineEndpoint::fromSshUrl(const QString& text) {
    if (!text.startsWith("ssh://"_L1)) return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "ssh"_L1) return std::nullopt;
    if (url.hasQuery() || url.hasFragment() || !url.password().isEmpty()) return std::nullopt;
    if (!url.path().isEmpty() && url.path() != "/"_L1) return std::nullopt;
    EngineEndpoint endpoint;
    endpoint.kind = Kind::ssh;
    // Decoding comes before the name check, so a user written as "%2Dx" is seen as "-x" and
    // refused.
    endpoint.sshUser = url.userName(QUrl::FullyDecoded);
    endpoint.sshHost = url.host(QUrl::FullyDecoded);
    if (endpoint.sshHost.isEmpty() || !isSafeName(endpoint.sshHost) || !isSafeName(endpoint.sshUser))
        return std::nullopt;
    // A URL without a port gives 0, which displayText then leaves out.
    const int port = url.port(0);
    if (port < 0 || port > 65535) return std::nullopt;
    endpoint.sshPort = port;
    return endpoint;
}

} // namespace tovra::engine
