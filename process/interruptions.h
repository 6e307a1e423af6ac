// What the process does before anything else, and how an interruption ends
// it: Ctrl+C and the termination signals (on Windows the console's control
// events) remove every temporary file of the run, put the console back as a
// prompt found it, and end the process the way that interruption ends any
// program. They are handled on a thread of their own, so that no library
// call in progress (a prompt that installs handlers of its own) can swallow
// them; where that thread cannot start, by signal handlers that do only
// what is safe in one.
#pragma once

namespace kelvo {

// Opens closed standard descriptors on the null device (so no file the
// program opens takes their place), keeps the process from being dumped
// (the CA key is in its memory), ignores SIGPIPE (a closed pipe is an
// ordinary write error) and starts interruption handling: from here on no
// interruption is lost, though until watchInterruptions one is acted on
// only at the end (endIfInterrupted), which for a usage or a rejected
// argument comes at once.
void guardProcess();

// Called as the run begins, before anything that takes time: starts the
// watcher thread (where it cannot start, the handlers), which first acts on
// any interruption that came since guardProcess. Nothing on Windows, where
// the console's handler has a thread of its own from the start.
void watchInterruptions();

// The last thing an interruption that ends the process does: put back what
// the process changed outside itself and its exit handlers would have put
// back (the console's code page), since the process then ends without
// them. Never for a Ctrl+C that cancels a prompt's entry: the run goes on
// and ends as any other. Async-signal-safe; set once, after guardProcess
// and before the run.
void putBackAtInterruption(void (*putBack)());

// Called once the run is over, before the process exits: an interruption
// that arrived while the run was finishing, and that the watcher has not
// acted on yet, ends the process by that interruption all the same, so that
// the parent never sees success for a run it interrupted. The files are a
// whole pair by then, old or new.
void endIfInterrupted();

// Returns once the watcher thread has acted on every interruption it took
// before the call; acting on one ends the process, so the call then never
// returns. At once where no watcher runs (and on Windows). A signal the
// watcher has taken is pending no more, and until it acts nothing else
// shows it.
void settleTakenInterruptions();

// The pass-phrase prompt's read, on the thread that reads. Ctrl+C (SIGINT;
// on Windows the console's Ctrl+C event) while the entry is read from a
// terminal or console cancels the entry instead of ending the process: the
// read stops, the console is as it was, and the prompt reports the entry
// interrupted. Every other interruption ends the process as at any other
// moment, the console put back first.
//
// beginPromptRead shows the prompt where the entry is read from (the
// terminal, else standard error; on Windows the console's screen), turns
// echo off there and waits until a line can be read without blocking; false
// when the entry was cancelled meanwhile, and then nothing may be read.
// endPromptRead always follows, after the read; true when the entry was
// cancelled at any point between the two.
bool beginPromptRead(const char* prompt);
bool endPromptRead();

// For InterruptionHold: blocks, on the calling thread, the signals whose
// handlers run on the thread they interrupt, until the hold ends (nothing
// on Windows, where the console's handler has a thread of its own).
void holdBackInterruptions();
void letInterruptionsThrough();

// A named point of the run where the test build can stop until a test has
// acted (tests/seams/pause_from_environment.cpp); the program does nothing
// there.
void pauseAt(const char* point);

}  // namespace kelvo
