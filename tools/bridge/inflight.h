#pragma once
// The one owner of the messages on their way to the broker. The client library numbers each
// QoS 1 message with a 16-bit id of its own, counting up, and hands out an id again after a
// wrap whether or not it is still awaited: an acknowledgement could then be taken for another
// message. So nothing goes out while the id it would get is still awaited, the total in flight
// stays far below the id space, and each copy gets a fair share of it, so one copy's backlog
// does not hold the others back.

#include <QHash>

#include <optional>

namespace quorvane::bridge {

class InFlight {
public:
    static constexpr int NoCopy = -1; // the bridge's own messages

    // An acknowledged message of a copy.
    struct Ack {
        int mid = 0;
        int copy = NoCopy;
    };

    // cap: the most messages awaited at once; perCopy: the most any copy may have.
    explicit InFlight(int cap = 4096, int perCopy = 64) : m_cap(cap), m_perCopy(perCopy) {}

    // The copies that share the cap.
    void setCopies(int count) { m_copies = std::max(count, 1); }
    // A copy's share: the cap divided among the copies, within [1, perCopy].
    [[nodiscard]] int share() const { return std::clamp(m_cap / m_copies, 1, m_perCopy); }

    // Whether a message of this owner may go out now. Messages of no copy (status,
    // discovery) are held only by the cap and the ids.
    [[nodiscard]] bool mayPublish(int owner) const
    {
        if (int(m_owner.size()) >= m_cap || m_owner.contains(nextMid()))
            return false;
        return owner == NoCopy || m_perOwner.value(owner) < share();
    }
    [[nodiscard]] int count() const { return int(m_owner.size()); }
    [[nodiscard]] int count(int owner) const { return m_perOwner.value(owner); }

    // The library gave this id to a message now sent.
    void sent(int mid, int owner)
    {
        m_last = mid;
        m_owner.insert(mid, owner);
        ++m_perOwner[owner];
    }
    // An acknowledgement: the id's owner, or nothing for an id not awaited.
    std::optional<int> acked(int mid)
    {
        const auto it = m_owner.constFind(mid);
        if (it == m_owner.cend())
            return std::nullopt;
        const int owner = *it;
        m_owner.erase(it);
        if (--m_perOwner[owner] == 0)
            m_perOwner.remove(owner);
        return owner;
    }
    // A new connection, a new client: its ids start again from 1.
    void reset()
    {
        m_owner.clear();
        m_perOwner.clear();
        m_last = 0;
    }

private:
    [[nodiscard]] int nextMid() const { return m_last >= 65535 ? 1 : m_last + 1; }

    int m_cap, m_perCopy;
    int m_copies = 1;
    int m_last = 0;
    QHash<int, int> m_owner;    // awaited id -> owner
    QHash<int, int> m_perOwner; // owner -> ids awaited
};

} // namespace quorvane::bridge
