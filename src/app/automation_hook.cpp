/*
 * Lets an outside test drive the running window over a local socket whose path follows the option
 * on the command line. In builds with TREVALUNE_DEV_OVERRIDE a Driver owned by the window connects
 * to the test's server, reads JSON requests one per line, finds the target by object name and
 * answers in JSON lines. Requests go through one queue, and a pending wait stops it until the
 * awaited value appears or the time runs out. Other builds keep only the option check and a start
 * that refuses.
 */
#include "automation_hook.h"

#include <cstdio>

#ifdef TREVALUNE_DEV_OVERRIDE
#include <QCoreApplication>
#include <QLocalSocket>
#include <QMetaProperty>
#include <QMouseEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <deque>

#include "core/json.h"
#include "qml_module.h"
#endif

namespace {
const QString kOption = QStringLiteral("--automation");
}

namespace Automation {

// Matches the bare option only; the path has to be an argument of its own, right after it.
bool asked(const QStringList& args) { return args.contains(kOption); }

#ifndef TREVALUNE_DEV_OVERRIDE

// Same signature as in the development build, so a caller compiles unchanged against either.
bool start(QQuickWindow*, const QStringList&, const QList<QObject*>&)
{
    std::fputs("--automation: this build has no test automation (built without TREVALUNE_DEV_OVERRIDE)\n", stderr);
    return false;
}

#else

namespace {

// Types not listed travel as text, which matters to a wait: an unsigned 64-bit property holding 5
// is sent as "5" and does not equal the number 5.
Json valueJson(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong: return v.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: return v.toDouble();
    default: return toStd(v.toString());
    }
}

QVariant jsonValue(const Json& j)
{
    if (j.is_boolean()) return j.get<bool>();
    // Tested before is_number(), which is true for integers as well: 3 arrives as a qint64, 3.0 as
    // a double. Null, lists and objects fall through to an invalid QVariant.
    if (j.is_number_integer()) return QVariant::fromValue(j.get<qint64>());
    if (j.is_number()) return j.get<double>();
    if (j.is_string()) return toQString(j.get<std::string>());
    return {};
}

Json failure(const QString& error) { return Json{{"ok", false}, {"error", toStd(error)}}; }

}

// One connection to the test; requests are answered in order, a wait holds the later ones.
class Driver : public QObject {
    Q_OBJECT
public:
    Driver(QQuickWindow* window, const QString& socketPath, const QList<QObject*>& extra)
        : QObject(window), m_window(window)
    {
        // Held by QPointer because these objects belong to others and may be destroyed while the
        // driver lives.
        for (QObject* o : extra)
            if (o) m_extra << QPointer<QObject>(o);
        m_timeout.setSingleShot(true);
        connect(&m_timeout, &QTimer::timeout, this, &Driver::waitTimedOut);
        m_lookAgain.setInterval(50);
        connect(&m_lookAgain, &QTimer::timeout, this, &Driver::checkWait);
        connect(&m_socket, &QLocalSocket::readyRead, this, &Driver::readLines);
        // The program ends with its test: once the test closes the socket, nothing is left to
        // drive it.
        connect(&m_socket, &QLocalSocket::disconnected, qApp, &QCoreApplication::quit);
        connect(&m_socket, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError) {
            if (m_socket.state() == QLocalSocket::ConnectedState) return;
            std::fprintf(stderr, "--automation: %s\n", qPrintable(m_socket.errorString()));
            QCoreApplication::exit(2);
        });
        // Comes after the connects above, since a local socket may already connect or fail within
        // this call.
        m_socket.connectToServer(socketPath);
    }

private slots:
    void checkWait()
    {
        if (!m_waiting) return;
        // The object is looked up again whenever the pointer is null, so one that was destroyed
        // gives way to a new one of the same name. follow() may itself end the wait, hence the
        // return on false.
        if (!m_waitObject && !follow(find(m_waitName))) return;
        const Json now = valueJson(m_waitObject->property(m_waitProperty.constData()));
        for (const Json& wanted : m_waitValues)
            if (now == wanted) return finishWait(Json{{"ok", true}, {"value", now}});
    }
    void waitTimedOut()
    {
        Json r = failure(QStringLiteral("timeout"));
        // The last value tells the test how the wait failed: with "value" the object was there but
        // held something else, without it there was no such object at the end.
        if (m_waitObject) r["value"] = valueJson(m_waitObject->property(m_waitProperty.constData()));
        finishWait(r);
    }

private:
    void readLines()
    {
        while (m_socket.canReadLine()) m_queue.push_back(m_socket.readLine().trimmed());
        runQueue();
    }

    void runQueue()
    {
        // m_waiting is checked before each request, as the one just handled may have begun a wait.
        while (!m_waiting && !m_queue.empty()) {
            const QByteArray line = m_queue.front();
            // Removed before it is handled, so a nested call, for instance from an invoked method
            // that runs an event loop, cannot run the same request twice.
            m_queue.pop_front();
            if (line.isEmpty()) continue;
            Json request;
            try {
                request = parseJson(line);
            } catch (const Json::exception&) {
                reply(failure(QStringLiteral("not JSON")));
                continue;
            }
            try {
                handle(request);
            } catch (const Json::exception& e) {
                reply(failure(QString::fromUtf8(e.what())));
            }
        }
    }

    void reply(const Json& r)
    {
        m_socket.write(jsonBytes(r) + '\n');
        // Pushes the bytes out now, without waiting for the event loop, which a quit is about to
        // end.
        m_socket.flush();
    }

    // The window's objects win over the extra ones when both have the name.
    QObject* find(const QString& name) const
    {
        if (QObject* found = QmlModule::findObject(m_window, name)) return found;
        for (const QPointer<QObject>& o : m_extra)
            if (o && o->objectName() == name) return o;
        return nullptr;
    }

    void handle(const Json& request)
    {
        const QString op = jsonString(request, "op");
        if (op == QLatin1String("quit")) {
            reply(Json{{"ok", true}});
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            return;
        }
        const QString name = jsonString(request, "object");
        QObject* object = find(name);
        // Screens come and go with the navigator: a wait may begin before its object exists.
        if (!object && op == QLatin1String("wait")) return startWait(name, request);
        if (!object) return reply(failure(QStringLiteral("no object named \"%1\"").arg(name)));
        if (op == QLatin1String("click")) return reply(click(object));
        if (op == QLatin1String("invoke")) return reply(invoke(object, request));

        const QByteArray property = jsonString(request, "property").toUtf8();
        // Checked up front because setProperty() with an undeclared name would add a dynamic
        // property to the object.
        if (property.isEmpty() || object->metaObject()->indexOfProperty(property.constData()) < 0)
            return reply(failure(QStringLiteral("\"%1\" has no property \"%2\"").arg(name, QString::fromUtf8(property))));
        const Json value = request.contains("value") ? request["value"] : Json();
        if (op == QLatin1String("get")) return reply(Json{{"ok", true}, {"value", valueJson(object->property(property.constData()))}});
        if (op == QLatin1String("set")) {
            if (!object->setProperty(property.constData(), jsonValue(value)))
                return reply(failure(QStringLiteral("cannot set \"%1\"").arg(QString::fromUtf8(property))));
            return reply(Json{{"ok", true}});
        }
        if (op == QLatin1String("wait")) return startWait(name, request);
        reply(failure(QStringLiteral("unknown op \"%1\"").arg(op)));
    }

    // Parents first, so each layout arranges its children in their final size.
    static void layOutAsTheNextFrameWill(QQuickItem* item)
    {
        if (!item->isVisible()) return;
        item->ensurePolished();
        const QList<QQuickItem*> children = item->childItems();
        for (QQuickItem* child : children) layOutAsTheNextFrameWill(child);
    }

    // A press and a release at the item's centre, as a person's click arrives.
    Json click(QObject* object)
    {
        // Guarded, since the layout pass below may destroy the item.
        QPointer<QQuickItem> item = qobject_cast<QQuickItem*>(object);
        if (!item) return failure(QStringLiteral("not an item"));
        // A person clicks on what a frame showed: an item that has just appeared in a layout
        // sits at the layout's origin, over its siblings, until the next frame lays it out.
        // A list laid out so may also take the item away.
        layOutAsTheNextFrameWill(m_window->contentItem());
        if (!item) return failure(QStringLiteral("gone once the window was laid out"));
        if (!item->isVisible() || !item->isEnabled()) return failure(QStringLiteral("not visible or not enabled"));
        const QPointF local = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        const QPointF global = m_window->mapToGlobal(local);
        QMouseEvent press(QEvent::MouseButtonPress, local, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        // Sent to the window, which picks the receiver by position: "ok" means the click was
        // delivered there, though an item lying on top may have taken it.
        QCoreApplication::sendEvent(m_window, &press);
        // The buttons argument is the state after the event, so it is left for the press and none
        // for the release.
        QMouseEvent release(QEvent::MouseButtonRelease, local, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(m_window, &release);
        return Json{{"ok", true}};
    }

    // Calls a slot or invokable by name, with one text argument when the request has "arg".
    Json invoke(QObject* object, const Json& request)
    {
        const QByteArray method = jsonString(request, "method").toUtf8();
        if (method.isEmpty()) return failure(QStringLiteral("no method"));
        // A direct call, so the method has finished before the reply is sent; its return value is
        // not reported.
        const bool ok = request.contains("arg")
            ? QMetaObject::invokeMethod(object, method.constData(), Qt::DirectConnection, Q_ARG(QString, jsonString(request, "arg")))
            : QMetaObject::invokeMethod(object, method.constData(), Qt::DirectConnection);
        return ok ? Json{{"ok", true}} : failure(QStringLiteral("cannot call \"%1\"").arg(QString::fromUtf8(method)));
    }

    // Waits until the named object's property equals one of the values; the object may
    // appear later, or be replaced by another of the same name, within the time.
    void startWait(const QString& name, const Json& request)
    {
        const QByteArray property = jsonString(request, "property").toUtf8();
        if (property.isEmpty()) return reply(failure(QStringLiteral("no property to wait for")));
        Json values = request.value("oneOf", Json::array());
        if (!values.is_array()) return reply(failure(QStringLiteral("\"oneOf\" is not a list")));
        // "value" joins the list: oneOf [1, 2] with value 3 is met by 1, 2 or 3. With neither
        // given nothing can match, and the wait runs to its timeout.
        if (request.contains("value")) values.push_back(request["value"]);
        m_waiting = true;
        m_waitName = name;
        m_waitObject.clear();
        m_waitProperty = property;
        m_waitValues = values;
        m_timeout.start(request.value("timeoutMs", 10000));
        m_lookAgain.start();
        // Looks at once, so a value that already holds is answered without a signal or a timer
        // tick.
        checkWait();
    }

    // Watches the object; false when there is none yet.
    bool follow(QObject* object)
    {
        if (!object) return false;
        disconnect(m_waitConnection);
        m_waitObject = object;
        const int index = object->metaObject()->indexOfProperty(m_waitProperty.constData());
        if (index < 0) {
            finishWait(failure(QStringLiteral("\"%1\" has no property \"%2\"").arg(m_waitName, QString::fromUtf8(m_waitProperty))));
            return false;
        }
        const QMetaProperty meta = object->metaObject()->property(index);
        // Reacts as soon as the property changes; one without a notify signal is seen by the 50 ms
        // timer instead. The lookup by name needs checkWait to stay a slot.
        if (meta.hasNotifySignal())
            m_waitConnection = connect(object, meta.notifySignal(), this, metaObject()->method(metaObject()->indexOfSlot("checkWait()")));
        return true;
    }

    void finishWait(const Json& r)
    {
        if (!m_waiting) return;
        m_waiting = false;
        disconnect(m_waitConnection);
        m_timeout.stop();
        m_lookAgain.stop();
        reply(r);
        // Later requests may have arrived while this one waited.
        QTimer::singleShot(0, this, &Driver::runQueue);
    }

    QQuickWindow* m_window;
    QList<QPointer<QObject>> m_extra;
    QLocalSocket m_socket;
    std::deque<QByteArray> m_queue;
    bool m_waiting = false;
    QString m_waitName;
    QPointer<QObject> m_waitObject;
    QByteArray m_waitProperty;
    Json m_waitValues;
    QMetaObject::Connection m_waitConnection;
    QTimer m_timeout;
    // While waiting: looks again for an object that is not there yet or has gone.
    QTimer m_lookAgain;
};

// Call only when asked() is true: the path is found from the option's position. True means the
// driver was created, not that the socket connected. The window, as parent, deletes the driver.
bool start(QQuickWindow* window, const QStringList& args, const QList<QObject*>& extra)
{
    const int at = args.indexOf(kOption);
    if (!window || at + 1 >= args.size()) {
        std::fputs("--automation: expected the path of the test's local socket\n", stderr);
        return false;
    }
    new Driver(window, args.at(at + 1), extra);
    return true;
}

#endif

}

#ifdef TREVALUNE_DEV_OVERRIDE
#include "automation_hook.moc"
#endif
