#pragma once
// ECMAScript regular expressions on top of QRegularExpression (PCRE2).
//
// The pattern is translated once, at construction, into an equivalent PCRE2 pattern:
// white space, line terminators, `.`, `^`/`$`, ASCII `\d \w \b`, escapes, named groups,
// back references to groups that did not take part, and ECMAScript's case-insensitive
// matching (applied by expanding every character and class into its case variants).
// Known differences that the translation does not cover: captures inside a quantified
// group are not reset between iterations, an iteration that matches empty ends a loop
// instead of failing it, look-behind must have a fixed length per alternative (PCRE2
// 10.42), and without the `u` flag a surrogate pair still counts as one character.
//
// Fails closed: an invalid or unsupported pattern, a match error (PCRE2 match or depth
// limit) and a subject that is not valid UTF-16 throw RegexError, never "no match".
#include <QHash>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

class RegexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct EcmaMatch {
    qsizetype index = 0;  // start, in UTF-16 units
    qsizetype length = 0;
    QStringList groups;   // [0] = whole match; a group that did not take part is a null QString
    QHash<QString, QString> named;

    QString captured(int i = 0) const { return i >= 0 && i < groups.size() ? groups.at(i) : QString(); }
    QString captured(const QString& name) const { return named.value(name); }
    qsizetype end() const { return index + length; }
};

// A callable passed down a call without a copy or an allocation; it must outlive the call.
template<typename Signature>
class FunctionRef;
template<typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template<typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F&& f) // NOLINT: implicit, as a function parameter takes it
        : m_object(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          m_call([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          })
    {
    }
    R operator()(Args... args) const { return m_call(m_object, std::forward<Args>(args)...); }

private:
    void* m_object;
    R (*m_call)(void*, Args...);
};

// One match seen in place: positions in the subject, nothing copied until asked for.
class EcmaMatchRef {
public:
    EcmaMatchRef(const QRegularExpressionMatch& raw, const QString& subject) : m_raw(raw), m_subject(subject) {}
    qsizetype index() const { return m_raw.capturedStart(0); }
    qsizetype length() const { return m_raw.capturedLength(0); }
    qsizetype end() const { return m_raw.capturedEnd(0); }
    // Whether group i took part in the match.
    bool matched(int i) const { return m_raw.capturedStart(i) >= 0; }
    // The text of group i; empty when it did not take part.
    QStringView view(int i = 0) const
    {
        const qsizetype start = m_raw.capturedStart(i);
        return start < 0 ? QStringView() : QStringView(m_subject).mid(start, m_raw.capturedLength(i));
    }
    // As EcmaMatch::captured: a null QString for a group that did not take part.
    QString captured(int i = 0) const;
    const QString& subject() const { return m_subject; }

private:
    const QRegularExpressionMatch& m_raw;
    const QString& m_subject;
};

class EcmaRegex {
public:
    // Throws RegexError when the pattern or the flags are invalid.
    explicit EcmaRegex(const QString& pattern, const QString& flags = {});

    // Whether a call first checks that its subject is valid UTF-16. A caller that runs many
    // passes over one text (and over texts built from its pieces and valid replacements)
    // checks it once with requireValidUtf16 and passes `valid`.
    enum class Subject { check, valid };
    // Throws RegexError when the text is not valid UTF-16 (a lone surrogate).
    static void requireValidUtf16(const QString& s);

    bool test(const QString& s, Subject subject = Subject::check) const;
    // The first match at or after `from` (at `from` exactly with the "y" flag).
    std::optional<EcmaMatch> exec(const QString& s, qsizetype from = 0) const;
    // Every match, as String.prototype.matchAll finds them.
    QList<EcmaMatch> matchAll(const QString& s) const;
    // The first match, or all with "g"; $1..$99, $&, $<name>, $$, $`, $' in the replacement.
    QString replace(const QString& s, const QString& replacement, Subject subject = Subject::check) const;
    QString replace(const QString& s, const std::function<QString(const EcmaMatch&)>& fn,
                    Subject subject = Subject::check) const;
    // The earliest index at or after `from` where a match of the pattern could start, or -1
    // when none can: a caller's cheap scan that lets a search skip text, never change its result.
    using StartHint = qsizetype (*)(QStringView text, qsizetype from);
    // replace(fn) without the copies: fn appends the replacement of each match to `out`.
    // A hint, when given, moves every search to where a match can start (ignored with "y").
    QString replaceInPlace(const QString& s, FunctionRef<void(const EcmaMatchRef&, QString& out)> fn,
                           Subject subject = Subject::check, StartHint hint = nullptr) const;
    // Like String.prototype.split(regex): captures of each separator join the pieces.
    QStringList split(const QString& s) const;

    QString source() const { return m_source; }
    QString flags() const { return m_flags; }
    bool isGlobal() const { return m_global; }
    int captureCount() const { return m_captureCount; }
    // The translated PCRE2 pattern (for diagnostics).
    QString pcrePattern() const { return m_re.pattern(); }

    // Escapes every ECMAScript pattern metacharacter, so the text matches itself.
    static QString escape(const QString& text);
    // The replacement text of one match, by the rules of GetSubstitution.
    QString expandReplacement(const QString& replacement, const QString& s, const EcmaMatch& m) const;

private:
    // Next match from `from`, honouring "y"; throws RegexError on a match error.
    std::optional<EcmaMatch> matchAt(const QString& s, qsizetype from, bool sticky) const;
    QRegularExpressionMatch rawMatchAt(const QString& s, qsizetype from, bool sticky) const;
    EcmaMatch toMatch(const QRegularExpressionMatch& m, const QString& s) const;

    QString m_source;
    QString m_flags;
    bool m_global = false;
    bool m_sticky = false;
    int m_captureCount = 0;
    QList<std::pair<QString, int>> m_names; // group name and its number, in pattern order
    QRegularExpression m_re;
};
