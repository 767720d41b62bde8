"""A package for PII recognizer."""

from mivo_privacy.pii_detector.recognizer.bank_account_number_recognizer import (
    BankAccountNumberRecognizer as BankAccountNumberRecognizer,
)
from mivo_privacy.pii_detector.recognizer.bpjs_number_recognizer import (
    BPJSNumberRecognizer as BPJSNumberRecognizer,
)
from mivo_privacy.pii_detector.recognizer.corvane_employee_id_recognizer import (
    CorvaneEmployeeIdRecognizer as CorvaneEmployeeIdRecognizer,
)
from mivo_privacy.pii_detector.recognizer.corvane_ner_api_remote_recognizer import (
    CorvaneNerApiRemoteRecognizer as CorvaneNerApiRemoteRecognizer,
)
from mivo_privacy.pii_detector.recognizer.corvane_ner_api_remote_recognizer import (
    CorvaneNerApiRemoteRecognizerAsync as CorvaneNerApiRemoteRecognizerAsync,
)
from mivo_privacy.pii_detector.recognizer.credit_card_recognizer import (
    CreditCardRecognizer as CreditCardRecognizer,
)
from mivo_privacy.pii_detector.recognizer.facebook_account_recognizer import (
    FacebookAccountRecognizer as FacebookAccountRecognizer,
)
from mivo_privacy.pii_detector.recognizer.family_card_number_recognizer import (
    FamilyCardNumberRecognizer as FamilyCardNumberRecognizer,
)
from mivo_privacy.pii_detector.recognizer.flair_recognizer import (
    FlairRecognizer as FlairRecognizer,
)
from mivo_privacy.pii_detector.recognizer.indonesian_phone_number_recognizer import (
    IndonesianPhoneNumberRecognizer as IndonesianPhoneNumberRecognizer,
)
from mivo_privacy.pii_detector.recognizer.ktp_recognizer import KTPRecognizer as KTPRecognizer
from mivo_privacy.pii_detector.recognizer.linkedin_account_recognizer import (
    LinkedinAccountRecognizer as LinkedinAccountRecognizer,
)
from mivo_privacy.pii_detector.recognizer.money_recognizer import (
    MoneyRecognizer as MoneyRecognizer,
)
from mivo_privacy.pii_detector.recognizer.npwp_recognizer import NPWPRecognizer as NPWPRecognizer
from mivo_privacy.pii_detector.recognizer.organization_name_recognizer import (
    OrganizationNameRecognizer as OrganizationNameRecognizer,
)
from mivo_privacy.pii_detector.recognizer.project_name_recognizer import (
    ProjectNameRecognizer as ProjectNameRecognizer,
)
from mivo_privacy.pii_detector.recognizer.prosa_remote_recognizer import (
    ProsaRemoteRecognizer as ProsaRemoteRecognizer,
)
from mivo_privacy.pii_detector.recognizer.transformers_recognizer import (
    TRANSFORMERS_AVAILABLE as TRANSFORMERS_AVAILABLE,
)
from mivo_privacy.pii_detector.recognizer.transformers_recognizer import (
    TransformersRecognizer as TransformersRecognizer,
)

# TransformersRecognizer and FlairRecognizer are there only when their extras are installed.
__all__ = [
    "CorvaneEmployeeIdRecognizer",
    "KTPRecognizer",
    "NPWPRecognizer",
    "OrganizationNameRecognizer",
    "ProjectNameRecognizer",
    "MoneyRecognizer",
    "FamilyCardNumberRecognizer",
    "IndonesianPhoneNumberRecognizer",
    "FacebookAccountRecognizer",
    "LinkedinAccountRecognizer",
    "BankAccountNumberRecognizer",
    "BPJSNumberRecognizer",
    "CorvaneNerApiRemoteRecognizer",
    "CorvaneNerApiRemoteRecognizerAsync",
    "ProsaRemoteRecognizer",
    "CreditCardRecognizer",
    "TransformersRecognizer",
    "FlairRecognizer",
]
