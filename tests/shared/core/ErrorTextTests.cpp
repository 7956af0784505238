/*
 * Checks the sentence a user is shown for a caught exception. The table feeds hand-made exceptions
 * to userText() as exception pointers, and a second test passes it a real failure from the
 * standard library by reference. File-system errors are reworded around their paths, while other
 * standard exceptions mostly keep their message.
 */
#include "TempDir.h"
#include "shared/core/ErrorText.h"

#include <QFile>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <system_error>

using namespace tovra;
namespace fs = std::filesystem;

namespace {

// The generic category takes errno values and supplies the reason text, so the expected strings
// follow the platform's wording, such as "Invalid cross-device link" for EXDEV.
std::error_code code(int number) {
    return std::error_code(number, std::generic_category());
}

// The exception is stored under its static type, so callers must pass the concrete class. A base
// class here would slice off the paths of a filesystem_error.
template<typename Error> std::exception_ptr thrown(Error error) {
    return std::make_exception_ptr(std::move(error));
}

} // namespace

TEST(ErrorText, Table) {
    struct Case {
        const char* what;
        std::exception_ptr error;
        QString expected;
    };
    // "cannot create directories" with a path becomes "Cannot create /srv/vms", but an operation
    // text not from the library is kept whole and the paths follow in brackets. The last two rows
    // have no message to read: a thrown int, and a null pointer, which must not be rethrown.
    const QList<Case> cases{
        {"a file-system failure names the path and the reason, not the library's operation",
         thrown(fs::filesystem_error("cannot create directories", "/srv/vms", code(EACCES))),
         QStringLiteral("Cannot create /srv/vms: Permission denied")},
        {"two paths read from one to the other",
         thrown(fs::filesystem_error("cannot copy file", "/a/disk.raw", "/b/disk.raw", code(EEXIST))),
         QStringLiteral("Cannot copy /a/disk.raw to /b/disk.raw: File exists")},
        {"an operation of our own is kept, the paths beside it",
         thrown(fs::filesystem_error("Couldn't move the image into the cache", "/c/part", "/c/img",
                                     code(EXDEV))),
         QStringLiteral("Couldn't move the image into the cache (/c/part to /c/img): Invalid cross-device link")},
        {"without a path the operation stays whole",
         thrown(fs::filesystem_error("cannot get current path", code(ENOENT))),
         QStringLiteral("Cannot get current path: No such file or directory")},
        {"a system error keeps its message",
         thrown(std::system_error(EACCES, std::generic_category(), "Couldn't create /vms/web")),
         QStringLiteral("Couldn't create /vms/web: Permission denied")},
        {"our own error types keep their message, UTF-8 included",
         thrown(std::runtime_error(QStringLiteral("A VM called “web” already exists").toStdString())),
         QStringLiteral("A VM called “web” already exists")},
        {"no memory", thrown(std::bad_alloc()), QStringLiteral("Out of memory")},
        {"something that is no std::exception", thrown(42), QStringLiteral("Unexpected error")},
        {"nothing caught", std::exception_ptr(), QStringLiteral("Unexpected error")},
    };
    for (const Case& c : cases) EXPECT_EQ(userText(c.error), c.expected) << c.what;
}

TEST(ErrorText, RealFileSystemFailure) {
    tovra::test::TempDir temp;
    temp.write("file", "not a folder");
    const QString target = temp.filePath("file/vms");
    try {
        // A plain file stands where a parent folder is needed, so this fails whatever the user's
        // permissions, even for root.
        fs::create_directories(fs::path(QFile::encodeName(target).toStdString()));
        FAIL() << "a folder was made inside a file";
    } catch (const std::exception& error) {
        // The text names the folder that was asked for, not the file in its way.
        EXPECT_EQ(userText(error), QStringLiteral("Cannot create %1: Not a directory").arg(target));
    }
}
