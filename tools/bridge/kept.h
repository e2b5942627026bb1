#pragma once
// What the bridge has told the broker, kept in its state folder so the next run goes on from it:
// each copy's topic level and id (a copy keeps them as long as the folder lives, whatever appears
// later), the PC's name and the prefixes they were published under, and the discovery configs
// it left retained there. From these the bridge finds what it published that is no longer used,
// and clears it, so Home Assistant keeps no entity nobody feeds.

#include "names.h"

#include <QList>
#include <QSet>
#include <QString>

namespace quorvane::bridge {

struct KeptNames {
    struct Copy {
        QString name;
        CopyNames given;
        bool withPc = false; // another PC has a copy of this name: its device says which PC it is
    };

    bool found = false; // the file was there: the bridge ran with this layout before
    QString pcName, topicPrefix, discoveryPrefix;
    QString clientId; // its status topic, retained under the prefix
    QList<Copy> copies;
    QSet<QString> published; // discovery config topics left retained on the broker
    // Retained topics to be cleared with an empty message, kept until the broker has taken each:
    // a clearing cut short (the broker gone, the bridge stopped or killed) goes on at the next
    // connection, in this run or the next.
    QSet<QString> clearing;
    bool oldLayoutCleared = false; // its topics are in clearing, or were cleared

    // Nothing there is no error; a file that cannot be read is moved aside (*keptAs) and taken
    // as not there. That costs what the file is for: the copies are named anew (of two whose
    // names collide, the one a fresh start favours gets the plain id, whichever had it), and the
    // configs of ids no longer given stay retained. The file is only ever replaced whole, so
    // only damage from outside (a disk error, a hand) leads here.
    bool load(const QString &path, QString *keptAs);
    // Written whole to a new file, synced, renamed into place: a crash leaves the old or the new.
    bool save(const QString &path, QString *error) const;
};

// The earlier layout's retained topics for a copy, before the PC was part of them: its discovery
// configs (one per sensor, under either id the copy could have had) and its state and
// availability.
[[nodiscard]] QStringList oldLayoutTopics(const QString &name, const QString &topicPrefix,
                                          const QString &discoveryPrefix);

} // namespace quorvane::bridge
