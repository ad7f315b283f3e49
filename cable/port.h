// The ports: opening and closing readers and writers, the delivery thread of each
// reader, the mailbox hand-over from a writer to a reader, short and long sends, the
// port lock with its pending queue, and the clean-up of clients whose process ended.
#pragma once

#include "cable/shared.h"

namespace tandix {

// Calls the client of a slot back through the MIDI services.
void callClient(const OpenData& client, UINT msg, DWORD_PTR p1, DWORD_PTR p2);

// Writers (output clients). The client handle is the address of the writer slot.
DWORD openWriter(SharedBlock& b, int port, DWORD_PTR* user, const MIDIOPENDESC* desc, DWORD flags);
DWORD closeWriter(SharedBlock& b, int port, WriterSlot& w);
DWORD sendShort(SharedBlock& b, int port, WriterSlot& w, DWORD message);
DWORD sendLong(SharedBlock& b, int port, WriterSlot& w, MIDIHDR* hdr);
DWORD resetWriter(SharedBlock& b, int port, WriterSlot& w);
// The writer slot a client handle names on that port, or null.
WriterSlot* writerFromHandle(SharedBlock& b, int port, DWORD_PTR user);

// Readers (input clients). The client handle is the reader slot index.
DWORD openReader(SharedBlock& b, int port, DWORD_PTR* user, const MIDIOPENDESC* desc, DWORD flags);
DWORD closeReader(SharedBlock& b, int port, int slot);
DWORD addBuffer(SharedBlock& b, int port, int slot, MIDIHDR* hdr);
DWORD startReader(SharedBlock& b, int port, int slot);
DWORD stopReader(SharedBlock& b, int port, int slot);
DWORD resetReader(SharedBlock& b, int port, int slot);
// True when `user` names a reader slot of this process that is open on the port.
bool ownsReader(SharedBlock& b, int port, DWORD_PTR user);

// Frees the slots of clients whose process has ended (writers first).
void cleanUpEnded(SharedBlock& b);

// Shuts the port down after feedback or a full pending queue: inactive, readers
// stopped, the warning handed to the first reader that has a delivery thread.
void shutDownPort(SharedBlock& b, int port, WriterSlot& w);

}  // namespace tandix
