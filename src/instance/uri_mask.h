#pragma once
// The one form in which a forwarded or deep-link URI is ever logged: scheme, host and path,
// and only the names of the query parameters.
#include <QString>
#include <QUrl>

// "scheme://host/path", then "?<name1,name2: скрыто>" when the query has parameters, or
// "?<скрыто>" when it has a query that cannot be parsed. Values never appear.
QString maskUri(const QUrl& uri);
