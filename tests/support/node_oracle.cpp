/*
 * Passes one JSON value to a script on stdin, waits for the process to end and parses its stdout;
 * a failed start, a timeout, a bad exit or unreadable output gives null with a text in *failure.
 */
#include "node_oracle.h"

#include <QProcess>
#include <QStandardPaths>

QString nodeProgram() { return QStandardPaths::findExecutable(QStringLiteral("node")); }

Json runNodeScript(const QString& scriptPath, const Json& input, QString* failure)
{
    QProcess node;
    node.start(nodeProgram(), {scriptPath});
    if (!node.waitForStarted(10000)) {
        *failure = QStringLiteral("node did not start");
        return nullptr;
    }
    node.write(jsonBytes(input));
    // End of input: a script that reads stdin to its end would otherwise wait until the 120 s
    // limit.
    node.closeWriteChannel();
    if (!node.waitForFinished(120000)) {
        node.kill();
        node.waitForFinished(5000);
        *failure = QStringLiteral("node did not finish");
        return nullptr;
    }
    if (node.exitStatus() != QProcess::NormalExit || node.exitCode() != 0) {
        *failure = QString::fromUtf8(node.readAllStandardError());
        return nullptr;
    }
    try {
        return parseJson(node.readAllStandardOutput());
    } catch (const std::exception& e) {
        *failure = QString::fromUtf8(e.what());
        return nullptr;
    }
}
