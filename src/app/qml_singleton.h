#pragma once
// The plumbing every QML singleton facade shares: the one provided instance of each type,
// which QML engines borrow while C++ keeps ownership, and the change-signalling setter.
#include <QJSEngine>
#include <QPointer>

namespace qmlsingleton {

template <typename T>
QPointer<T>& provided()
{
    static QPointer<T> instance;
    return instance;
}

// The provided instance for a QML engine; providing it before QML loads is the caller's duty.
template <typename T>
T* handOut()
{
    T* instance = provided<T>();
    Q_ASSERT_X(instance, "QML singleton", "provide() the instance before loading QML");
    if (instance) QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}

// The provided instance, or an inert one owned here for a window not wired for it.
template <typename T>
T* handOutOrInert()
{
    T* instance = provided<T>();
    if (!instance) {
        struct Inert final : T {};
        static Inert inert;
        instance = &inert;
    }
    QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}

// Sets a property's field and emits its change signal, only when the value changes.
template <typename Owner, typename Value, typename Signal>
void assign(Owner* owner, Value& field, const Value& value, Signal signal)
{
    if (field == value) return;
    field = value;
    emit(owner->*signal)();
}

}
