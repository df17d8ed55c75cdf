// Membership in the Administrators group on this machine.
#include <QList>

#include <grp.h>
#include <unistd.h>

#include "platform/linux/standin_control.h"
#include "platform/linux/standin_files.h"

namespace platform::standin {

// A boolean in session.json wins over the system's answer, so false holds even for root.
bool adminGroupMember()
{
    Json facts;
    if (readJsonFile(filePath(QStringLiteral("session.json")), facts) == FileState::Ok && facts.is_object()) {
        auto it = facts.find("adminGroupMember");
        if (it != facts.end() && it->is_boolean()) return it->get<bool>();
    }
    if (getuid() == 0) return true;
    // A size of 0 only asks for the count; -1 on failure makes an empty list. The second call must
    // return that same count, otherwise no group is looked at and the answer is false.
    const int count = getgroups(0, nullptr);
    QList<gid_t> groups(qMax(count, 0));
    if (count > 0 && getgroups(count, groups.data()) == count) {
        for (gid_t g : groups) {
            const group* gr = getgrgid(g);
            if (!gr) continue;
            const QByteArray name(gr->gr_name);
            if (name == "sudo" || name == "wheel" || name == "admin") return true;
        }
    }
    return false;
}

}
