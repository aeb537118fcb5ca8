#pragma once
// The adapter framework's named errors. Callers test them by identity (base::Is), so a wrapped
// one still matches.

#include "internal/base/error.h"

namespace torvelin::adapter {

// Import was given a file that is not one of this adapter's files: the engine tries the next
// adapter that claims it.
inline const base::Error ErrFileNotHandled =
    base::NewError("adapter: file not handled by this adapter");
// An export found the artifact redacted; nothing was written.
inline const base::Error ErrArtifactTombstoned =
    base::NewError("adapter: artifact is tombstoned (last event is a redaction)");
// A memory export found its destination changed (saved by someone else) between reading it and
// replacing it; the file was left as it was, the write is to be retried.
inline const base::Error ErrDestinationChanged =
    base::NewError("adapter: destination changed during export");
// A memory export's text was blank (all of it lines the agent adds from its own memory files)
// and the destination holds text: an export never empties a memory file, so nothing was written.
inline const base::Error ErrBlankMemoryKept =
    base::NewError("adapter: blank memory text not written over a non-empty memory file");
// An import read a file the engine had just seen holding text as empty: a save of it is under
// way (truncated, not yet written). Nothing was committed; the save's own import reads it.
inline const base::Error ErrSourceChanged =
    base::NewError("adapter: source changed while it was read");
// A conversation import found nothing newer than the canonical conversation.
inline const base::Error ErrNoNewerTurns =
    base::NewError("adapter: conversation import has no newer turns");
// Native and canonical each hold turns the other lacks. Wraps ErrNoNewerTurns, so it matches
// both names; the reverse does not hold.
inline const base::Error ErrTurnsDiverged = base::Errorf(
    "{}: native and canonical each hold turns the other lacks", base::W(ErrNoNewerTurns));

}  // namespace torvelin::adapter
