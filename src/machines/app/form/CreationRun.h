#pragma once

#include "NewVMForm.h"
#include "machines/library/creation/VMCreation.h"
#include "machines/library/records/VMConfig.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovra::machines {

// The one creation under way: the New VM form's request run through the creation pipeline with the
// form showing its progress, or a creation run elsewhere (the self-check's) made known the same way,
// so that a quit names it and stops it. Main thread only.
class CreationRun : public QObject {
    Q_OBJECT
public:
    // Makes the machine (the creation pipeline; tests hand in their own); `cancellation` is set when
    // the program quits during the creation.
    using Creator =
        std::function<QCoro::Task<VMConfig>(NewVMForm::Request request, VMLibrary::Progress progress,
                                            std::shared_ptr<Cancellation> cancellation)>;

    // `userName`: the account name the machine's guest user takes.
    CreationRun(NewVMForm* form, QString userName, QObject* parent = nullptr);

    void setCreator(Creator creator) { m_create = std::move(creator); }

    // Runs the form's request, the form busy meanwhile.
    void create(const NewVMForm::Request& request);
    bool isCreating() const { return m_creating; }
    // The name being created, while a creation is under way.
    std::optional<QString> underWay() const;
    // Asks the creation under way to stop (the form's Cancel while busy); it ends soon after with
    // finished(""), nothing made but the image's download so far, and the form says so. Nothing
    // happens without one.
    void cancel();
    // A creation run outside the form; end() emits finished(id).
    std::shared_ptr<Cancellation> begin(const QString& name);
    void end(const QString& id);

signals:
    // The form's creation made `record`; finished() follows.
    void made(const VMConfig& record);
    // A creation finished: the new machine's id, or an empty id after a failure.
    void finished(const QString& id);

private:
    QCoro::Task<> run(NewVMForm::Request request);

    QPointer<NewVMForm> m_form;
    bool m_creating = false;
    QString m_creatingName;
    QString m_lastStatus; // the pipeline's last report: the stage a cancel stopped
    std::shared_ptr<Cancellation> m_cancellation;
    Creator m_create;
};

} // namespace tovra::machines
