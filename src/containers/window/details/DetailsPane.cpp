/*
 * Loads one container's record from the engine and lays it out as a scrolling grid of facts.
 * open() resets the pane to a new id and calls refresh(), a coroutine that reads the container and
 * then its image, and ends in showRemoved(), showFailure() or showDetails() before emitting
 * updated(). Several refreshes can overlap, so m_generation lets the latest one alone touch the
 * widgets. The body is rebuilt as a whole when the record has changed, and the look-up methods
 * find its parts by the object names given to them there.
 */
#include "DetailsPane.h"

#include "containers/engine/UrlEscaping.h"
#include "containers/window/ExchangeFailure.h"
#include "shared/core/Config.h"
#include "shared/ui/WindowFonts.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QGridLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace tovra {

using namespace Qt::Literals::StringLiterals;
using engine::ContainerDetails;
using engine::DockerClient;
using Fact = ContainerFacts::Fact;

namespace {

// Yields names such as "value:Ports:80". showDetails() stores them and the look-up methods search
// for them, so both sides have to go through here.
QString partName(const QString& kind, const QString& section, const QString& label) {
    return kind + u':' + section + u':' + label;
}

// Labels draw their text with WindowText and tool buttons with ButtonText, so setting both roles
// serves either kind of widget.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

} // namespace

DetailsPane::DetailsPane(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(false);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 18, 12, 12);
    auto* head = new QHBoxLayout;
    m_title = new QLabel(this);
    m_title->setFont(WindowFonts::system(16, QFont::DemiBold));
    m_title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_close = new QToolButton(this);
    m_close->setText(u"\u2715"_s);
    m_close->setToolTip(u"Close the details (Escape)"_s);
    m_close->setAutoRaise(true);
    head->addWidget(m_title, 1);
    head->addWidget(m_close);
    outer->addLayout(head);
    m_status = new QLabel(this);
    m_status->setFont(WindowFonts::system(12.5));
    m_status->setWordWrap(true);
    outer->addWidget(m_status);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The body follows the viewport's width; with the horizontal bar off, a long value is cut
    // rather than scrolled to.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(m_scroll, 1);
    // Needs m_scroll, and gives the look-up methods a body to search before the first answer.
    clearBody();
    QObject::connect(m_close, &QToolButton::clicked, this, &DetailsPane::closeRequested);
    applyColors();
}

// Swaps in an empty body. The new widget has no parent until setWidget() hands it to the scroll
// area. Label and button pointers obtained from the look-up methods dangle after this call.
void DetailsPane::clearBody() {
    m_body = new QWidget;
    m_body->setAutoFillBackground(false);
    m_bodyLayout = new QVBoxLayout(m_body);
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    m_scroll->setWidget(m_body); // deletes the old body
}

// Clears the old record and m_removed before refresh(), which returns at once while m_removed is
// set. The refresh also raises m_generation, so a late answer about the previous container is
// dropped.
void DetailsPane::open(std::shared_ptr<DockerClient> client, const QString& id) {
    m_client = std::move(client);
    m_id = id;
    m_details.reset();
    m_removed = false;
    m_title->setText(id);
    m_status->setText(u"Loading\u2026"_s);
    clearBody();
    refresh();
}

QCoro::Task<> DetailsPane::refresh() {
    if (!m_client || m_id.isEmpty() || m_removed) co_return;
    // Keeps the client alive across the waits, even if open() replaces m_client or the pane is
    // destroyed meanwhile.
    const std::shared_ptr<DockerClient> client = m_client;
    // If call 4 is still waiting when call 5 starts, call 4 later finds 4 != 5 and leaves the pane
    // alone.
    const qint64 generation = ++m_generation;
    // Becomes null when the pane is deleted during a wait. From the first co_await to the check of
    // self, the code may use locals only.
    QPointer<DetailsPane> self(this);
    std::optional<ContainerDetails> details;
    std::optional<QDateTime> imageCreated;
    std::optional<QString> failure;
    bool gone = false;
    try {
        const DockerClient::Response answer = co_await client->request(
            u"GET"_s, u"/containers/"_s + engine::urlPathSegment(m_id) + u"/json"_s, std::nullopt, 30);
        // A 404 means the container is gone for good; other unsuccessful answers are failures that
        // a later refresh may get past.
        if (answer.status == 404) {
            gone = true;
        } else if (!answer.isSuccess()) {
            failure = answer.errorMessage();
        } else {
            details = ContainerDetails::fromJson(answer.body);
            // The image's time is its own record's; an image removed since is no failure of the pane.
            const DockerClient::Response image = co_await client->request(
                u"GET"_s, u"/images/"_s + engine::urlPathSegment(details->imageID) + u"/json"_s, std::nullopt,
                30);
            if (image.isSuccess())
                imageCreated = ContainerDetails::parseTime(
                    QJsonDocument::fromJson(image.body).object().value("Created"_L1).toString());
        }
    } catch (const std::exception& error) {
        // A throw from either request lands here, and below a failure outranks details that were
        // already read.
        failure = exchangeFailureText(error);
    }
    // self is tested first because reading m_generation goes through this. A dropped answer emits
    // no updated().
    if (!self || generation != m_generation) co_return;
    if (gone)
        showRemoved();
    else if (failure)
        showFailure(*failure);
    else
        showDetails(*details, imageCreated);
    emit updated();
}

// Leaves the body and m_details in place, so the last known record can still be read. m_removed
// stops further requests until open() clears it.
void DetailsPane::showRemoved() {
    m_removed = true;
    m_status->setText(u"Removed"_s);
    setTextColor(m_status, Config::shared().palette.red);
}

// Leaves m_removed alone, so the next refresh() asks again; the facts already shown stay.
void DetailsPane::showFailure(const QString& message) {
    m_status->setText(message);
    setTextColor(m_status, Config::shared().palette.red);
}

void DetailsPane::showDetails(const ContainerDetails& details, const std::optional<QDateTime>& imageCreated) {
    // A refresh that changed nothing leaves the pane as it is: a revealed value stays revealed.
    const bool same = m_details == details;
    // Stored after the comparison above, which needs the previous record.
    m_details = details;
    m_title->setText(details.name);
    // An exit code of 137 reads "exited (137)"; other states show their name alone.
    m_status->setText(details.state + (details.state == u"exited"_s
                                           ? u" ("_s + QString::number(details.exitCode) + u')'
                                           : QString()));
    setTextColor(m_status, Config::shared().palette.subtext);
    if (same && m_bodyLayout->count() > 0) return;
    clearBody();
    const Palette& palette = Config::shared().palette;
    const QFont mono = WindowFonts::monospaced(11.5);
    // One grid for every section, so that the names line up down the whole pane.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(2);
    // Column 0 holds the names, column 1 the values with all spare width, column 2 the Copy
    // buttons.
    grid->setColumnStretch(1, 1);
    int row = 0;
    for (const ContainerFacts::Section& section : ContainerFacts::of(details, imageCreated)) {
        auto* heading = new QLabel(section.title, m_body);
        heading->setFont(WindowFonts::system(12, QFont::DemiBold));
        setTextColor(heading, palette.overlay);
        // An empty row of 8 pixels separates a section from the one before; the first section gets
        // none.
        if (row > 0) grid->setRowMinimumHeight(row++, 8);
        grid->addWidget(heading, row++, 0, 1, 3);
        if (section.facts.isEmpty()) {
            auto* none = new QLabel(u"\u2014"_s, m_body);
            setTextColor(none, palette.subtext);
            grid->addWidget(none, row++, 0);
        }
        for (const Fact& fact : section.facts) {
            auto* label = new QLabel(fact.label, m_body);
            label->setFont(mono);
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            setTextColor(label, palette.subtext);
            auto* value = new QLabel(fact.kind == Fact::Kind::secret ? QString() : fact.value, m_body);
            value->setObjectName(partName(u"value"_s, section.title, fact.label));
            value->setFont(mono);
            // One line each: a long id or path is cut at the pane's edge rather than widening the pane
            // past its buttons; the tooltip and the Copy button have it whole.
            value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
            value->setMinimumWidth(1);
            if (fact.kind != Fact::Kind::secret) value->setToolTip(fact.value);
            value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            setTextColor(value, palette.text);
            auto* copy = new QToolButton(m_body);
            copy->setObjectName(partName(u"copy"_s, section.title, fact.label));
            copy->setText(u"Copy"_s);
            copy->setToolTip(u"Copy the value"_s);
            copy->setAutoRaise(true);
            // The click handlers run after this loop, when the temporary list behind `fact` is
            // gone, so they capture a copy.
            const QString text = fact.value;
            QObject::connect(copy, &QToolButton::clicked, this,
                             [text] { QApplication::clipboard()->setText(text); });
            grid->addWidget(label, row, 0, Qt::AlignTop);
            if (fact.kind == Fact::Kind::secret) {
                // Hidden until asked for; the value reaches no widget before that click.
                auto* reveal = new QToolButton(m_body);
                reveal->setObjectName(partName(u"reveal"_s, section.title, fact.label));
                reveal->setText(ContainerFacts::hiddenText());
                reveal->setToolTip(u"Show the value"_s);
                reveal->setAutoRaise(true);
                value->hide();
                // The captured reveal and value are children of m_body like the button that fires,
                // so clearBody() deletes them together.
                QObject::connect(reveal, &QToolButton::clicked, this, [reveal, value, text] {
                    value->setText(text);
                    value->setToolTip(text);
                    value->show();
                    reveal->hide();
                });
                auto* cell = new QHBoxLayout;
                cell->addWidget(reveal);
                cell->addWidget(value, 1);
                grid->addLayout(cell, row, 1);
            } else if (fact.kind == Fact::Kind::link) {
                auto* link = new QToolButton(m_body);
                link->setObjectName(partName(u"link"_s, section.title, fact.label));
                link->setText(fact.value);
                link->setToolTip(u"Open in your browser"_s);
                link->setAutoRaise(true);
                setTextColor(link, palette.blue);
                // The link button shows the text instead; the hidden label keeps it for
                // valueLabel().
                value->hide();
                const QUrl url(fact.link);
                QObject::connect(link, &QToolButton::clicked, this,
                                 [url] { QDesktopServices::openUrl(url); });
                auto* cell = new QHBoxLayout;
                cell->addWidget(link);
                cell->addWidget(value, 1);
                grid->addLayout(cell, row, 1, Qt::AlignLeft);
            } else {
                grid->addWidget(value, row, 1);
            }
            grid->addWidget(copy, row, 2, Qt::AlignTop);
            ++row;
        }
    }
    m_bodyLayout->addLayout(grid);
    // Takes the spare height, so a short list of facts stays at the top.
    m_bodyLayout->addStretch(1);
}

// Searches the current body, so the pointer is good until the next rebuild.
QLabel* DetailsPane::valueLabel(const QString& section, const QString& label) const {
    return m_body->findChild<QLabel*>(partName(u"value"_s, section, label));
}

// Null for facts that are not secret. After the click the button is hidden but still found.
QToolButton* DetailsPane::revealButton(const QString& section, const QString& label) const {
    return m_body->findChild<QToolButton*>(partName(u"reveal"_s, section, label));
}

QToolButton* DetailsPane::copyButton(const QString& section, const QString& label) const {
    return m_body->findChild<QToolButton*>(partName(u"copy"_s, section, label));
}

// Null unless the fact is of the link kind.
QToolButton* DetailsPane::linkButton(const QString& section, const QString& label) const {
    return m_body->findChild<QToolButton*>(partName(u"link"_s, section, label));
}

void DetailsPane::paintEvent(QPaintEvent*) {
    // A surface of its own with a line at its left edge, so the pane reads as beside the list.
    QPainter painter(this);
    const Palette& palette = Config::shared().palette;
    QColor surface = palette.base;
    // At 60% opacity the window behind still shines through; the edge line is drawn afterwards, on
    // top of this fill.
    surface.setAlphaF(0.6f);
    painter.fillRect(rect(), surface);
    painter.fillRect(QRect(0, 0, 1, height()), QColor(palette.surface1));
}

void DetailsPane::applyColors() {
    const Palette& palette = Config::shared().palette;
    setTextColor(m_title, palette.text);
    // Reads m_removed so that "Removed" stays red through a change of palette.
    setTextColor(m_status, m_removed ? palette.red : palette.subtext);
}

} // namespace tovra
