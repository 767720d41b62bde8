"""A spaCy pipeline component that holds a lock no fork hook makes fresh, as blis holds its own
mutex inside spaCy's matrix products: a child forked while another thread is inside it, and
that runs the pipeline, waits for the lock for good. Add it to a pipeline with
`nlp.add_pipe(NAME)`; `INSIDE` is set once a thread holds the lock."""

import threading
import time

from spacy.language import Language

NAME = "mivo_test_library_lock"
LOCK, INSIDE = threading.Lock(), threading.Event()


@Language.component(NAME)
def library_lock(doc):
    with LOCK:
        INSIDE.set()
        time.sleep(0.3)
    return doc
