#pragma once
// Taking TCP connections: the one acceptor that takes them off the listening socket and hands each
// to a free slot, or holds it apart while every slot is in use, and each slot's accept thread,
// which fills its slot with the connection handed to it and closes one no terminal ties in time.

// The acceptor; needs g_terminalSocket, set non-blocking.
void AcceptorThread();
// The accept thread of slot `slot`.
void AcceptThread(int slot);
