import pickle as pickle
from importlib import import_module as import_module
from typing import Any, ClassVar, Type as Type, Union as Union

from orna_engine import Base as Base
from orna_engine import BaseDocument as BaseDocument
from orna_engine import Document as Document
from orna_engine import EmbeddedDocument as EmbeddedDocument
from orna_engine import EmbeddedDocumentField as EmbeddedDocumentField
from orna_engine import ExternalField as ExternalField
from orna_engine import ListField as ListField
from orna_engine import ListRuntime as ListRuntime
from orna_engine import MetaDocument as MetaDocument
from orna_engine import RamEngine as RamEngine
from orna_fields import BaseField as BaseField
from orna_fields import BooleanField as BooleanField
from orna_fields import ByteField as ByteField
from orna_fields import DictField as DictField
from orna_fields import StringField as StringField

class BaseModel(Document):
    _key_fields: ClassVar[list[str]]
    _model_library: ClassVar[dict[tuple[Any, Any], Any]]
    _engine: ClassVar[Any]
    domain_name: str
    model_name: str
    @classmethod
    def cache_model(cls, domain_name: str, model_name: str, model_class: Type[Document]) -> None: ...
    @classmethod
    def get_class(
        cls,
        domain_name: str,
        model_name: str,
        model_module: str = "",
        no_cache: bool = False,
        no_runtime: bool = False,
    ) -> Any: ...
    @classmethod
    def load_class_from_library(cls, domain_name: str, model_name: str) -> Type[Base]: ...
    @classmethod
    def load_class_from_runtime(cls, module_name: Any, class_name: Any) -> Union[Type[Base], None]: ...
    def load_class(self) -> Type[Base]: ...

class DataField(EmbeddedDocument):
    _key_fields: ClassVar[list[str]]
    field_name: str
    description: str
    module_name: str
    class_name: str
    field_params: bytes
    list_params: bytes
    @classmethod
    def _get_param_from_value(cls, value: Any) -> Any: ...
    @classmethod
    def _get_params_from_field(cls, field_object: BaseField) -> dict[str, Any]: ...
    @classmethod
    def dump_field(
        cls, field_name: str, field_object: BaseField, domain_name: str, data_model: Any, dumped: dict
    ) -> DataField: ...
    @classmethod
    def load_field_class(
        cls, data_model: BaseModel, module_name: str, class_name: str
    ) -> Type[Base]: ...
    def load_field(self, data_model: BaseModel) -> BaseField: ...

class DataModel(BaseModel):
    _privilege_keys: ClassVar[dict[str, list[str]]]
    model_module: str
    parent_domain: str
    parent_module: str
    parent_class: str
    visibility: str
    collection_name: str
    description: str
    logger_name: str
    table_name: dict
    key_fields: list
    fields_map: dict
    cluster_fields: list
    partition_info: dict
    privilege_keys: dict
    field_list: list
    @classmethod
    def get_document_meta(cls, model_sample: Document) -> dict[str, Any]: ...
    @classmethod
    def get_embedded_meta(cls, model_sample: EmbeddedDocument) -> dict[str, Any]: ...
    @classmethod
    def dump_models(
        cls, model_class: Type[Base], dumped: dict | None = None, domain_name: str = ""
    ) -> dict[str, DataModel]: ...
    @classmethod
    def upsert_models(
        cls, model_class: Type[Base], dumped: dict | None = None, domain_name: str = ""
    ) -> None: ...
    def load_embedded_meta(self) -> dict: ...
    def load_document_meta(self) -> dict: ...
    def load_class(self) -> Type[Base]: ...
