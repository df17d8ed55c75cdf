// The layers of src/: a file includes only its own folder and folders of a lower layer.
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Lowest first; folders on one layer do not include each other.
const QList<QStringList> kLayers = {
    {"core"},
    {"net", "platform"},
    {"storage"},
    {"privacy", "windows"},
    {"backend"},
    {"account", "profiles", "engines", "update"},
    {"connection"},
    {"app"},
};

// Returns the index of the layer, so a larger number means a higher layer: "net" and "platform"
// both give 1, "app" gives 7. An unlisted folder gives -1.
int layerOf(const QString& folder)
{
    for (int i = 0; i < kLayers.size(); ++i)
        if (kLayers.at(i).contains(folder)) return i;
    return -1;
}

// "file: includes folder/x.h" for every include that reaches up or sideways.
QStringList upwardIncludes(const QString& srcRoot)
{
    // Captures the first folder of a quoted include. Angle brackets and names without a folder,
    // such as "moc_ok.cpp", do not match. The multiline option lets ^ match at every line and not
    // just at the start of the file.
    static const QRegularExpression include(QStringLiteral("^\\s*#\\s*include\\s+\"([a-z_]+)/[^\"]+\""),
                                            QRegularExpression::MultilineOption);
    QStringList found;
    QDirIterator it(srcRoot, {"*.h", "*.cpp"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(srcRoot).relativeFilePath(path);
        // Takes the first part of the path, so platform/linux/registry_linux.cpp belongs to
        // "platform". A file directly under the root yields its own name, which has no layer, and
        // is skipped.
        const QString own = rel.section(QLatin1Char('/'), 0, 0);
        const int ownLayer = layerOf(own);
        if (ownLayer < 0) continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            // Listed as a finding, so a file that could not be checked fails the test instead of
            // passing unnoticed.
            found << rel + QStringLiteral(": unreadable");
            continue;
        }
        const QString text = QString::fromUtf8(file.readAll());
        for (auto m = include.globalMatch(text); m.hasNext();) {
            const auto match = m.next();
            const QString target = match.captured(1);
            if (target == own) continue;
            const int targetLayer = layerOf(target);
            if (targetLayer < 0) continue;
            // Equality counts too: account and profiles are both on layer 5, so neither may
            // include the other. The own folder has already been let through above.
            if (targetLayer >= ownLayer) found << rel + QStringLiteral(": includes ") + match.captured(0).section('"', 1, 1);
        }
    }
    // The directory iterator promises no order; sorting makes the list comparable with a fixed
    // one.
    found.sort();
    return found;
}

void plant(const QString& root, const QString& rel, const QByteArray& text)
{
    // Opening a file for writing does not create its folders, so they are made first.
    QDir().mkpath(QFileInfo(root + QLatin1Char('/') + rel).path());
    QFile f(root + QLatin1Char('/') + rel);
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(rel));
    f.write(text);
}

}

class LayeringTest : public QObject {
    Q_OBJECT
private slots:
    void everyFolderHasALayer()
    {
        const QStringList folders = QDir(QStringLiteral(TREVALUNE_SOURCE_DIR "/src")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // Needed beside the include check, which skips folders without a layer: a new folder would
        // otherwise go unchecked.
        for (const QString& folder : folders) QVERIFY2(layerOf(folder) >= 0, qPrintable(folder + " has no layer"));
    }

    void sourceTreeIncludesOnlyDownward()
    {
        const QStringList found = upwardIncludes(QStringLiteral(TREVALUNE_SOURCE_DIR "/src"));
        QVERIFY2(found.isEmpty(), qPrintable(found.join('\n')));
    }

    void plantedIncludesAreFound()
    {
        QTemporaryDir dir;
        // Including its own folder is allowed, and so is the toolkit header.
        plant(dir.path(), "core/clock.h", "#include \"core/json.h\"\n#include <QString>\n");
        plant(dir.path(), "core/bad.h", "#include \"connection/vpn_service.h\"\n");
        // Only the first include is a finding, in spite of its odd spacing; backend is on layer 4,
        // below account on 5.
        plant(dir.path(), "account/side.cpp", "  #  include \"profiles/vpn_profile.h\"\n#include \"backend/backend_host.h\"\n");
        plant(dir.path(), "platform/linux/registry_linux.cpp", "#include \"storage/storage_service.h\"\n");
        plant(dir.path(), "connection/ok.cpp", "#include \"engines/vpn_platform.h\"\n#include \"moc_ok.cpp\"\n");
        QCOMPARE(upwardIncludes(dir.path()), (QStringList{"account/side.cpp: includes profiles/vpn_profile.h",
                                                          "core/bad.h: includes connection/vpn_service.h",
                                                          "platform/linux/registry_linux.cpp: includes storage/storage_service.h"}));
    }
};

QTEST_GUILESS_MAIN(LayeringTest)
#include "test_layering.moc"
