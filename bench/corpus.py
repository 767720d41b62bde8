"""A reproducible corpus of mixed Indonesian and English texts with PII, for the benchmarks.

Values come from Faker's id_ID and en_US locales, drawn into sentence templates with a fixed
seed, so every run measures the same texts.
"""

import random

from faker import Faker

# The small English pipeline that the set-up builds (tokenizer and lookup lemmas), for both
# languages, as the tests use it.
LOOKUP_NLP_CONFIGURATION = {
    "nlp_engine_name": "spacy",
    "models": [
        {"lang_code": "en", "model_name": "en_mivo_lookup"},
        {"lang_code": "id", "model_name": "en_mivo_lookup"},
    ],
}

ID_TEMPLATES = [
    "Nama saya {name}, NIK saya {ktp} dan nomor telepon saya {phone}.",
    "Silakan transfer Rp {amount} ke rekening {account} atas nama {name}.",
    "NPWP perusahaan {company} adalah {npwp}, alamat kantor di {city}.",
    "Kartu BPJS {bpjs} milik {name} berlaku sampai {date}.",
    "Kirim laporan proyek ke {email} sebelum rapat dengan {name} di {city}.",
    "Nomor kartu keluarga {kk} terdaftar di {city} untuk {name}.",
    "Hubungi {name} di {phone} atau lewat {email} untuk urusan gaji {amount} rupiah.",
    "Karyawan dengan ID {employee} bekerja di PT {company_word} sejak {date}.",
]
EN_TEMPLATES = [
    "My name is {name} and my email is {email}.",
    "Please call {name} at {phone} about the invoice of ${amount}.",
    "The credit card {card} was charged on {date} in {city}.",
    "{name} from {company} sent the contract to {email} yesterday.",
    "Wire ${amount} to account {account} before {date}, as {name} asked.",
    "Our office in {city} opens at nine; ask for {name}.",
]
FILLER_ID = "Terima kasih atas kerja samanya selama ini dan semoga harimu menyenangkan. "
FILLER_EN = "Thanks for your help with this matter, and have a pleasant day. "


def _values(fake_id, fake_en, rng):
    digits = lambda n: "".join(rng.choice("0123456789") for _ in range(n))  # noqa: E731
    day = rng.randint(1, 28) + rng.choice([0, 40])
    return {
        "name": rng.choice([fake_id, fake_en]).name(),
        "phone": "08" + digits(rng.randint(8, 10)),
        "email": fake_en.email(),
        "ktp": f"{digits(6)}{day:02d}{rng.randint(1, 12):02d}{digits(2)}{digits(4)}",
        "kk": digits(16),
        "bpjs": digits(13),
        "npwp": f"{digits(2)}.{digits(3)}.{digits(3)}.{digits(1)}-{digits(3)}.{digits(3)}",
        "account": digits(rng.choice([10, 12, 13])),
        "amount": f"{rng.randint(1, 999)}.{rng.randint(0, 999):03d}",
        "card": fake_en.credit_card_number(),
        "company": fake_en.company(),
        "company_word": fake_id.last_name(),
        "city": fake_id.city(),
        "date": fake_id.date(),
        "employee": digits(8),
    }


def make_corpus(count=200, seed=20261212):
    """`count` texts of roughly 50 to 2,000 characters, half Indonesian, half English."""
    rng = random.Random(seed)
    fake_id, fake_en = Faker("id_ID"), Faker("en_US")
    fake_id.seed_instance(seed)
    fake_en.seed_instance(seed + 1)
    corpus = []
    for i in range(count):
        language = "id" if i % 2 == 0 else "en"
        templates, filler = (
            (ID_TEMPLATES, FILLER_ID) if language == "id" else (EN_TEMPLATES, FILLER_EN)
        )
        target = int(50 * (40 ** rng.random()))  # log-uniform between 50 and 2,000
        parts = []
        while sum(map(len, parts)) < target:
            if rng.random() < 0.6:
                parts.append(rng.choice(templates).format(**_values(fake_id, fake_en, rng)) + " ")
            else:
                parts.append(filler)
        corpus.append((language, "".join(parts)[:2000].strip()))
    return corpus


BUSINESS_PARAGRAPHS = [
    "PT {company_word} {suffix} (NPWP {npwp}) menerima pembayaran Rp {amount}.000 dari "
    "rekening {account} pada {date}. Penanggung jawab {name}, NIK {ktp}, telepon {phone}.",
    "Tagihan nomor {employee} sebesar Rp {amount},00 jatuh tempo {date}; konfirmasi ke "
    "{email} atau {phone}. Transfer ke rekening {account} a.n. PT {company_word} {suffix}.",
    "Rapat direksi PT {company_word} {suffix} di {city} menyetujui anggaran Rp {amount}.000 "
    "untuk kuartal berikut. Notulen dikirim {name} ({email}).",
    "Karyawan {name} (NIK {ktp}, NPWP {npwp}) menerima gaji Rp {amount}.000 dan tunjangan "
    "Rp {small}.500 ke rekening {account}.",
]


def _figure_table(rng):
    rows = ["No | Keterangan | Jumlah | Saldo"]
    balance = rng.randint(10_000, 90_000) * 1000
    for i in range(1, rng.randint(3, 6)):
        amount = rng.randint(100, 9_999) * 1000
        balance += amount
        item = rng.choice(["Penjualan", "Pembelian", "Biaya sewa", "Gaji", "Pajak", "Bunga"])
        rows.append(f"{i} | {item} | {amount:,} | {balance:,}".replace(",", "."))
    return "\n".join(rows)


def make_business_text(length, seed=20261212):
    """An Indonesian business text of exactly `length` characters, dense with identifiers,
    amounts and small tables of figures."""
    rng = random.Random(seed)
    fake_id, fake_en = Faker("id_ID"), Faker("en_US")
    fake_id.seed_instance(seed)
    fake_en.seed_instance(seed + 1)
    parts, size = [], 0
    while size < length:
        if rng.random() < 0.2:
            part = _figure_table(rng) + "\n"
        else:
            values = _values(fake_id, fake_en, rng)
            values["suffix"] = rng.choice(["Tbk", "Sejahtera", "Makmur", "Abadi"])
            values["small"] = rng.randint(100, 999)
            part = rng.choice(BUSINESS_PARAGRAPHS).format(**values) + "\n"
        parts.append(part)
        size += len(part)
    return "".join(parts)[:length]
