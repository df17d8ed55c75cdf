/*
 * Turns the person's choices and free text into the forms a problem report needs. Chip indexes
 * become wire strings, which go into the one-line note and, with the message, into the diagnostics
 * map. The clipboard form wraps redacted diagnostics and the note in the same body that
 * ReportSender posts, so both ways of delivery share one layout.
 */
#include "support/problem_report.h"

#include "privacy/report_redaction.h"
#include "support/report_sender.h"

namespace problemreport {

// Labels and wires are matched by position only, so a new category must go into both lists at the
// same index.
const QStringList& categoryLabels()
{
    static const QStringList l = {QStringLiteral("Не подключается"), QStringLiteral("Подключилось, но сайты не открываются"),
                                  QStringLiteral("Очень медленно"), QStringLiteral("Постоянно отваливается"),
                                  QStringLiteral("Сам выключается"), QStringLiteral("Другое")};
    return l;
}

const QStringList& categoryWires()
{
    static const QStringList l = {QStringLiteral("no_connect"), QStringLiteral("no_traffic"), QStringLiteral("slow"),
                                  QStringLiteral("drops"), QStringLiteral("toggles_itself"), QStringLiteral("other")};
    return l;
}

const QStringList& whenLabels()
{
    static const QStringList l = {QStringLiteral("Прямо сейчас"), QStringLiteral("Сегодня"), QStringLiteral("Часто")};
    return l;
}

const QStringList& whenWires()
{
    static const QStringList l = {QStringLiteral("now"), QStringLiteral("today"), QStringLiteral("often")};
    return l;
}

QString categoryWire(int index)
{
    return index >= 0 && index < categoryWires().size() ? categoryWires().at(index) : QStringLiteral("unspecified");
}

QString whenWire(int index)
{
    // Unlike the category, the time has no "unspecified" value: -1 also gives "now".
    return index >= 0 && index < whenWires().size() ? whenWires().at(index) : whenWires().first();
}

QString note(const QString& categoryWire, const QString& whenWire, const QString& message)
{
    QString text = QStringLiteral("connection-report [") + categoryWire + QLatin1Char('/') + whenWire + QLatin1Char(']');
    const QString trimmed = message.trimmed();
    // Trimming comes before the cut, so leading spaces use up none of the 200 characters. " hi "
    // with slow and now gives "connection-report [slow/now]: hi".
    if (!trimmed.isEmpty()) text += QStringLiteral(": ") + trimmed.left(kNoteMessageMax);
    return text;
}

QString clipboardText(const QString& note, const Json& diagnostics)
{
    const Json body = ReportSender::reportBody(redactReportForClipboard(diagnostics), note);
    return kClipboardTag + QLatin1Char('\n') + QString::fromUtf8(jsonBytes(body)) + QLatin1Char('\n');
}

void addAnswers(Json& diagnostics, const QString& categoryWire, const QString& whenWire, const QString& message)
{
    diagnostics["user_category"] = toStd(categoryWire);
    diagnostics["user_when"] = toStd(whenWire);
    // The message is stored whole here, while note() shortens it. A blank one adds no key.
    const QString trimmed = message.trimmed();
    if (!trimmed.isEmpty()) diagnostics["user_message"] = toStd(trimmed);
}

}
