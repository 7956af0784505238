// tovra-icon-scale MASTER.png HICOLOR_DIR ICON_NAME SIZE...
// Writes HICOLOR_DIR/<SIZE>x<SIZE>/apps/ICON_NAME.png for every size from the program's own
// 1024-pixel icon, so the desktop never has to scale the large picture itself.
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QSaveFile>
#include <QTextStream>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream err(stderr);
    if (args.size() < 5) {
        err << "usage: tovra-icon-scale MASTER.png HICOLOR_DIR ICON_NAME SIZE...\n";
        return 2;
    }
    const QImage master(args[1]);
    if (master.isNull()) {
        err << "tovra-icon-scale: cannot read the icon " << args[1] << '\n';
        return 1;
    }
    for (qsizetype i = 4; i < args.size(); ++i) {
        bool ok = false;
        const int size = args[i].toInt(&ok);
        if (!ok || size <= 0 || size > master.width()) {
            err << "tovra-icon-scale: not a size up to " << master.width() << ": " << args[i] << '\n';
            return 2;
        }
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(args[2]).arg(size);
        const QString path = folder + QLatin1Char('/') + args[3] + QStringLiteral(".png");
        // Area-averaging downscale keeps thin outlines visible at 48 pixels.
        const QImage scaled = master.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QSaveFile out(path);
        if (!QDir().mkpath(folder) || !out.open(QIODevice::WriteOnly) || !scaled.save(&out, "PNG") ||
            !out.commit()) {
            err << "tovra-icon-scale: cannot write " << path << '\n';
            return 1;
        }
    }
    return 0;
}
