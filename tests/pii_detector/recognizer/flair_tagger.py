"""A tiny Flair sequence tagger whose predictions are chosen word by word.

Each vocabulary word has a one-hot embedding on the channel of its BIOES tag, and the final
linear layer is a scaled identity, so a word gets its tag whatever its context, with a score set
by the scale. No RNN, no CRF, no reprojection and no dropout stand in between. Words listed as
`eighth` get equal logits on their tag and the seven tags after it and none elsewhere:
a score of exactly 0.125, the tie going to their own tag, the first of the eight.
"""

from __future__ import annotations

import math
from pathlib import Path

import torch
from flair.data import Dictionary
from flair.embeddings import OneHotEmbeddings
from flair.models import SequenceTagger

LABELS = ("PER", "LOC", "ORG", "MISC", "LOCATION")
NEVER = -1e4  # exp() of it is exactly 0 in float32


def build_tagger(
    path: Path,
    words: dict[str, str],
    *,
    score: float = 0.876,
    eighth: dict[str, str] | None = None,
    labels: tuple[str, ...] = LABELS,
) -> Path:
    """Saves the tagger to `path` (a file) and returns the path.

    `words` maps a word to its BIOES tag ("S-PER", "B-LOC", ...); every other word is "O".
    Every word of `words` is tagged with `score` (a single-token span has exactly that score,
    up to float32 rounding); `eighth` maps words to tags scored exactly 0.125.
    """
    eighth = eighth or {}
    tag_dictionary = Dictionary(add_unk=False)
    for label in labels:
        tag_dictionary.add_item(label)
    tag_dictionary.span_labels = True

    vocabulary = Dictionary()  # <unk> first: unknown words are embedded as "O"
    for word in [*words, *eighth]:
        vocabulary.add_item(word)
    tags = len(labels) * 4 + 1
    embeddings = OneHotEmbeddings(vocabulary, embedding_length=tags)
    tagger = SequenceTagger(
        embeddings,
        tag_dictionary,
        "ner",
        use_rnn=False,
        use_crf=False,
        reproject_embeddings=False,
        dropout=0.0,
        word_dropout=0.0,
        locked_dropout=0.0,
    )
    tag_index = tagger.label_dictionary.get_idx_for_item
    # softmax of scale on one channel and 0 on the others gives `score` on that channel.
    scale = math.log((tags - 1) * score / (1 - score))
    with torch.no_grad():
        table = embeddings.embedding_layer.weight
        table.zero_()
        table[0, tag_index("O")] = 1.0
        for word, tag in words.items():
            table[vocabulary.get_idx_for_item(word), tag_index(tag)] = 1.0
        for word, tag in eighth.items():
            first = tag_index(tag)
            assert first + 8 <= tags, "seven tags must follow an eighth's tag"
            row = table[vocabulary.get_idx_for_item(word)]
            row.fill_(NEVER / scale)
            row[first : first + 8] = 0.0
        tagger.linear.weight.copy_(torch.eye(tags) * scale)
        tagger.linear.bias.zero_()
    tagger.save(path)
    return path
