/*
 * Spaces repeated messages apart; held-back calls never extend the wait.
 */
#include "ev3lograte.h"

bool Ev3LogRate::admit(qint64 now, int *heldBack)
{
    if (m_logged && now - m_loggedAt < m_interval) {
        ++m_heldBack;
        // *heldBack is left unwritten here.
        return false;
    }
    *heldBack = m_heldBack;
    m_heldBack = 0;
    m_loggedAt = now;
    m_logged = true;
    return true;
}

void Ev3LogRate::reset()
{
    m_logged = false;
    // A count not yet reported is dropped.
    m_heldBack = 0;
}
