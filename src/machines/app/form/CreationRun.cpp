#include "CreationRun.h"

#include "machines/app/MachinesTexts.h"

#include <QApplication>
#include <algorithm>
#include <atomic>

namespace tovra::machines {

CreationRun::CreationRun(NewVMForm* form, QString userName, QObject* parent) : QObject(parent), m_form(form) {
    m_create = [userName](NewVMForm::Request request, VMLibrary::Progress progress,
                          std::shared_ptr<Cancellation> cancellation) {
        return VMLibrary::create(request.name, request.cpus, request.memoryMB, request.diskGB,
                                 request.imageID, std::move(progress), userName, std::move(cancellation));
    };
}

std::optional<QString> CreationRun::underWay() const {
    if (!m_creating) return std::nullopt;
    return m_creatingName;
}

void CreationRun::cancel() {
    if (!m_creating || !m_cancellation || m_cancellation->isCancelled()) return;
    m_cancellation->cancel();
    if (m_form) m_form->setBusy(true, QStringLiteral("Cancelling…"), std::nullopt, false);
}

std::shared_ptr<Cancellation> CreationRun::begin(const QString& name) {
    m_creating = true;
    m_creatingName = name;
    m_cancellation = std::make_shared<Cancellation>();
    return m_cancellation;
}

void CreationRun::end(const QString& id) {
    m_creating = false;
    emit finished(id);
}

void CreationRun::create(const NewVMForm::Request& request) {
    begin(request.name);
    m_lastStatus.clear();
    if (m_form) m_form->setBusy(true, QStringLiteral("Preparing…"), std::nullopt, false);
    run(request);
}

QCoro::Task<> CreationRun::run(NewVMForm::Request request) {
    QPointer<CreationRun> self(this);
    // Reports come from any thread; they touch the form only on the main thread and only while this
    // creation is still the one under way.
    auto live = std::make_shared<std::atomic_bool>(true);
    VMLibrary::Progress progress = [self, live](const QString& status, std::optional<double> fraction) {
        QMetaObject::invokeMethod(
            qApp,
            [self, live, status, fraction] {
                if (!self || !*live) return;
                self->m_lastStatus = status;
                // Once called off, the form says so until the creation has ended.
                if (!self->m_form || self->m_cancellation->isCancelled()) return;
                self->m_form->setBusy(true, MachinesTexts::creationStatus(status, fraction), fraction, false);
            },
            Qt::QueuedConnection);
    };

    std::optional<VMConfig> record;
    QString failure;
    try {
        // The task is named: g++ 12 destroys temporaries made inside a co_await expression twice.
        QCoro::Task<VMConfig> creation = m_create(request, progress, m_cancellation);
        record = co_await std::move(creation);
    } catch (const std::exception& error) {
        failure = MachinesTexts::failure(error);
    } catch (...) {
        failure = QStringLiteral("The machine could not be made.");
    }
    *live = false;
    if (!self) co_return;
    m_creating = false;
    if (!record && m_cancellation->isCancelled()) {
        // The image's download, unpacking and conversion keep what was downloaded (a part file the
        // next creation resumes); every later stage leaves nothing.
        static const QStringList keeping{QStringLiteral("Downloading"), QStringLiteral("Unpacking"),
                                         QStringLiteral("Converting")};
        const bool kept = std::any_of(keeping.begin(), keeping.end(),
                                      [&](const QString& stage) { return m_lastStatus.startsWith(stage); });
        if (m_form) m_form->setBusy(false, MachinesTexts::creationCancelled(kept), std::nullopt, false);
        emit finished(QString());
        co_return;
    }
    if (!record) {
        if (m_form) m_form->setBusy(false, failure, std::nullopt, true);
        emit finished(QString());
        co_return;
    }
    if (m_form) {
        m_form->setBusy(false, QString(), std::nullopt, false);
        m_form->hide();
    }
    emit made(*record);
    emit finished(record->id);
}

} // namespace tovra::machines
